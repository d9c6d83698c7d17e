#include "exporter/exporter.h"

#include <algorithm>

#include "exporter/exposition.h"
#include "exporter/logfmt.h"
#include "exporter/resolver.h"

namespace echoround::exporter {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRowWidth = 256;

std::uint32_t rowsOf(std::uint64_t cells, std::uint32_t width) {
  return width == 0 ? 0 : static_cast<std::uint32_t>((cells + width - 1) / width);
}

// The addresses of a name as one text, to tell a change.
std::string addressesText(const std::vector<std::shared_ptr<const IPAddress>>& all) {
  std::string out;
  for (const auto& a : all) out += a->String() + ' ';
  return out;
}

bool groupUsesName(const GroupConfig& g, const std::string& identity) {
  return std::any_of(g.hosts.begin(), g.hosts.end(), [&](const HostSpec& h) {
    return h.kind == HostKind::kName && nameIdentity(h.text) == identity;
  });
}

}  // namespace

GroupSpec composeGroup(const GroupConfig& g, const Shard& shard,
                       const std::shared_ptr<const Buckets>& buckets,
                       const std::function<const NameResult*(const std::string&)>& lookup) {
  GroupSpec spec;
  spec.settings = g;
  spec.settings.hosts.clear();
  spec.buckets = buckets;
  spec.hostLabels.push_back(labelPairs(g.labels));
  constexpr std::uint32_t kNoBlock = UINT32_MAX;
  std::uint32_t rowsBlock = kNoBlock;
  std::uint32_t rowCells = 0;
  for (const HostSpec& h : g.hosts) {
    std::uint32_t labels = 0;
    if (!h.labels.empty()) {
      // The entry's labels, and the group's of other names.
      std::vector<std::pair<std::string, std::string>> merged = h.labels;
      for (const auto& l : g.labels) {
        if (std::none_of(h.labels.begin(), h.labels.end(), [&](const auto& x) { return x.first == l.first; }))
          merged.push_back(l);
      }
      std::sort(merged.begin(), merged.end());
      labels = static_cast<std::uint32_t>(spec.hostLabels.size());
      spec.hostLabels.push_back(labelPairs(merged));
    }
    if (h.kind == HostKind::kPrefix) {
      const auto block = static_cast<std::uint32_t>(spec.blocks.size());
      Block b;
      b.title = h.text;
      b.width = static_cast<std::uint32_t>(std::min<std::uint64_t>(h.count, kRowWidth));
      b.height = rowsOf(h.count, b.width);
      spec.blocks.push_back(std::move(b));
      // An IPv4 prefix of 4 addresses or more: its network and broadcast addresses are
      // no hosts, unless the group asks for them. Their cells stay empty.
      const bool ends = h.base.ip.size() == 4 && h.prefixLen <= 30 && !g.includeNetworkBroadcast;
      for (std::uint64_t i = 0; i < h.count; ++i) {
        if (ends && (i == 0 || i + 1 == h.count)) continue;
        auto addr = std::make_shared<IPAddress>(prefixMember(h, i));
        if (!inShard(addr->String(), shard)) continue;
        TargetSpec t;
        t.host = h.text;
        t.addr = std::move(addr);
        t.block = block;
        t.pos = static_cast<std::uint32_t>(i);
        t.labels = labels;
        spec.targets.push_back(std::move(t));
      }
      continue;
    }
    // Cells keep their place whatever the shard, like the cells of a prefix: the maps of
    // the shards of one set line up.
    if (rowsBlock == kNoBlock) {
      rowsBlock = static_cast<std::uint32_t>(spec.blocks.size());
      Block b;
      b.title = g.name;
      spec.blocks.push_back(std::move(b));
    }
    TargetSpec t;
    t.host = h.text;
    t.block = rowsBlock;
    t.labels = labels;
    if (h.kind == HostKind::kAddress) {
      t.pos = rowCells++;
      if (!inShard(h.base.String(), shard)) continue;
      t.addr = std::make_shared<IPAddress>(h.base);
      spec.targets.push_back(std::move(t));
      continue;
    }
    const std::string identity = nameIdentity(h.text);
    const NameResult* r = lookup(identity);
    // A name of a group that pings every address has a cell per address, the first
    // address's where the others have the name's one cell.
    const std::size_t cells = g.allAddresses && r != nullptr && r->all.size() > 1 ? r->all.size() : 1;
    const std::uint32_t first = rowCells;
    rowCells += static_cast<std::uint32_t>(cells);
    if (!inShard(identity, shard)) continue;
    if (r != nullptr) {
      t.addr = r->addr;
      t.name = r->state;
      t.error = r->error;
    }
    if (!t.name) t.name = std::make_shared<NameState>();
    for (std::size_t i = 0; i < cells; ++i) {
      TargetSpec cell = t;
      cell.pos = first + static_cast<std::uint32_t>(i);
      if (cells > 1) cell.addr = r->all[i];
      spec.targets.push_back(std::move(cell));
    }
  }
  if (rowsBlock != kNoBlock) {
    Block& b = spec.blocks[rowsBlock];
    b.width = std::min(rowCells, kRowWidth);
    b.height = rowsOf(rowCells, b.width);
  }
  return spec;
}

Exporter::Exporter(Shard shard) : shard_(shard) {
  resolver_ = std::thread([this] { resolverLoop(); });
}

Exporter::~Exporter() { Stop(); }

std::size_t Exporter::Apply(const Config& config) {
  std::vector<std::unique_ptr<Prober>> removed;
  std::size_t targets = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    config_ = config;
    // Each group's histogram layout; groups of one layout share it.
    std::vector<std::shared_ptr<const Buckets>> layouts;
    for (const GroupConfig& g : config_.groups) {
      const Buckets b(groupBuckets(config_, g), NativeLayout(g.nativeSchema, g.nativeZeroThreshold),
                      groupClassicInProtobuf(config_, g));
      auto same = std::find_if(layouts.begin(), layouts.end(), [&](const auto& l) { return *l == b; });
      layouts.push_back(same != layouts.end() ? *same : std::make_shared<const Buckets>(b));
    }
    buckets_ = std::move(layouts);

    // The names in use, each looked up once for all groups that have it.
    std::map<std::string, std::string> wanted;  // identity -> text to look up
    for (const GroupConfig& g : config_.groups) {
      for (const HostSpec& h : g.hosts) {
        if (h.kind != HostKind::kName) continue;
        const std::string identity = nameIdentity(h.text);
        if (inShard(identity, shard_)) wanted.emplace(identity, h.text);
      }
    }
    for (auto it = names_.begin(); it != names_.end();) {
      it = wanted.count(it->first) == 0 ? names_.erase(it) : std::next(it);
    }
    for (const auto& [identity, text] : wanted) {
      auto [it, added] = names_.try_emplace(identity);
      if (added) {
        it->second.text = text;
        it->second.result.state = std::make_shared<NameState>();
        it->second.due = Clock::now();
      }
    }

    std::vector<std::unique_ptr<Prober>> next;
    for (std::size_t i = 0; i < config_.groups.size(); ++i) {
      const GroupConfig& g = config_.groups[i];
      auto spec = std::make_shared<const GroupSpec>(composeGroupLocked(i));
      targets += spec->targets.size();
      auto old = std::find_if(probers_.begin(), probers_.end(), [&](const auto& p) {
        return p && p->Snapshot()->name == g.name;
      });
      if (old != probers_.end()) {
        (*old)->Update(spec);
        next.push_back(std::move(*old));
      } else {
        next.push_back(std::make_unique<Prober>(spec));
      }
    }
    for (auto& p : probers_)
      if (p) removed.push_back(std::move(p));
    probers_ = std::move(next);
  }
  cv_.notify_all();
  for (auto& p : removed) p->Stop();
  for (auto& p : removed) p->Join();
  return targets;
}

bool Exporter::Stop(std::chrono::milliseconds lookupGrace) {
  std::vector<std::unique_ptr<Prober>> probers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    probers = std::move(probers_);
    probers_.clear();
  }
  cv_.notify_all();
  for (auto& p : probers) p->Stop();
  for (auto& p : probers) p->Join();
  if (!resolver_.joinable()) return true;
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    ended = resolverDone_.wait_for(lock, lookupGrace, [this] { return resolverEnded_; });
  }
  if (!ended) {
    // A lookup that hangs (a DNS server that does not answer) cannot be cut short;
    // the process ends with it.
    resolver_.detach();
    return false;
  }
  resolver_.join();
  return true;
}

std::vector<std::shared_ptr<const GroupSnapshot>> Exporter::Snapshots() const {
  std::vector<std::shared_ptr<const GroupSnapshot>> out;
  std::lock_guard<std::mutex> lock(mu_);
  out.reserve(probers_.size());
  for (const auto& p : probers_) out.push_back(p->Snapshot());
  return out;
}

GroupSpec Exporter::composeGroupLocked(std::size_t group) const {
  return composeGroup(config_.groups[group], shard_, buckets_[group], [this](const std::string& identity) {
    auto it = names_.find(identity);
    return it == names_.end() ? nullptr : &it->second.result;
  });
}

void Exporter::publishGroupsUsing(const std::string& identity) {
  for (std::size_t i = 0; i < config_.groups.size() && i < probers_.size(); ++i) {
    const GroupConfig& g = config_.groups[i];
    if (!groupUsesName(g, identity)) continue;
    probers_[i]->Update(std::make_shared<const GroupSpec>(composeGroupLocked(i)));
  }
}

void Exporter::resolverLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point earliest = Clock::time_point::max();
    auto due = names_.end();
    for (auto it = names_.begin(); it != names_.end(); ++it) {
      if (it->second.due <= now) {
        due = it;
        break;
      }
      earliest = std::min(earliest, it->second.due);
    }
    if (due == names_.end()) {
      if (earliest == Clock::time_point::max()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, earliest);
      }
      continue;
    }
    const std::string identity = due->first;
    const std::string text = due->second.text;
    lock.unlock();
    const Resolved r = resolveName(text);
    lock.lock();
    auto it = names_.find(identity);
    if (it == names_.end() || stopping_) continue;  // dropped by a reload meanwhile
    NameEntry& e = it->second;
    const bool first = !e.looked;
    e.looked = true;
    bool changed = false;
    const std::string oldAddr = e.result.addr ? e.result.addr->String() : "";
    if (r.addr) {
      const std::string newAddr = r.addr->String();
      changed = addressesText(r.all) != addressesText(e.result.all) || !e.result.error.empty();
      e.result.addr = r.addr;
      e.result.all = r.all;
      e.result.error.clear();
      std::string lastError;
      {
        std::lock_guard<std::mutex> nameLock(e.result.state->mu);
        lastError.swap(e.result.state->lastError);
      }
      e.due = Clock::now() + config_.resolveInterval;
      if (changed || first || !lastError.empty()) {
        lock.unlock();
        logMessage(LogLevel::kInfo, "name resolved", {{"host", text}, {"ip", newAddr}});
        lock.lock();
      }
    } else {
      e.result.state->failures.fetch_add(1, std::memory_order_relaxed);
      std::string lastError;
      {
        std::lock_guard<std::mutex> nameLock(e.result.state->mu);
        lastError = e.result.state->lastError;
        e.result.state->lastError = r.error;
      }
      if (!e.result.addr) {
        changed = e.result.error != r.error;
        e.result.error = r.error;
      }
      e.due = Clock::now() + std::min(config_.resolveInterval, kResolveRetry);
      if (changed) publishGroupsUsing(identity);
      changed = false;
      if (lastError != r.error) {
        lock.unlock();
        logMessage(LogLevel::kWarn, "name lookup failed; trying again",
                   {{"host", text}, {"err", r.error},
                    {"keeping", oldAddr.empty() ? "none" : oldAddr}});
        lock.lock();
      }
    }
    if (changed && names_.count(identity) != 0 && !stopping_) publishGroupsUsing(identity);
  }
  resolverEnded_ = true;
  resolverDone_.notify_all();
}

}  // namespace echoround::exporter
