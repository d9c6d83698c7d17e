#include "exporter/exporter.h"

#include <algorithm>

#include "exporter/exposition.h"
#include "exporter/logfmt.h"

namespace echoround::exporter {
namespace {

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
  constexpr std::uint32_t kNoBlock = UINT32_MAX;
  std::uint32_t rowsBlock = kNoBlock;
  std::uint32_t rowCells = 0;
  for (const HostSpec& h : g.hosts) {
    std::shared_ptr<const std::string> hostLabels;
    if (!h.labels.empty()) {
      std::vector<std::pair<std::string, std::string>> merged = h.labels;
      for (const auto& pair : g.labels) {
        const bool own = std::any_of(h.labels.begin(), h.labels.end(),
                                     [&](const auto& x) { return x.first == pair.first; });
        if (!own) merged.push_back(pair);
      }
      std::sort(merged.begin(), merged.end());
      hostLabels = std::make_shared<const std::string>(labelPairs(merged));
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
        t.labels = hostLabels;
        t.addr = std::move(addr);
        t.block = block;
        t.pos = static_cast<std::uint32_t>(i);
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
    t.labels = hostLabels;
    t.block = rowsBlock;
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
  {
    MutexLock lock(&mu_);
    lookupsRunning_ = kLookupThreads;
  }
  for (int i = 0; i < kLookupThreads; ++i) lookups_.emplace_back([this] { lookupLoop(); });
}

Exporter::~Exporter() { Stop(); }

std::size_t Exporter::Apply(const Config& config) {
  std::vector<std::unique_ptr<Prober>> removed;
  std::size_t targets = 0;
  {
    MutexLock lock(&mu_);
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
        it->second.id = ++lastNameId_;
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
  namesChanged_.SignalAll();
  for (auto& p : removed) p->Stop();
  for (auto& p : removed) p->Join();
  return targets;
}

bool Exporter::Stop(std::chrono::milliseconds lookupGrace) {
  std::vector<std::unique_ptr<Prober>> probers;
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    probers = std::move(probers_);
    probers_.clear();
  }
  namesChanged_.SignalAll();
  for (auto& p : probers) p->Stop();
  for (auto& p : probers) p->Join();
  if (lookups_.empty()) return true;
  bool ended = false;
  {
    MutexLock lock(&mu_);
    const Clock::time_point deadline = Clock::now() + lookupGrace;
    while (lookupsRunning_ > 0 && lookupEnded_.WaitUntil(&mu_, deadline)) {
    }
    ended = lookupsRunning_ == 0;
  }
  for (std::thread& t : lookups_) {
    // A lookup that hangs (a DNS server that does not answer) cannot be cut short;
    // the process ends with it.
    if (ended) {
      t.join();
    } else {
      t.detach();
    }
  }
  lookups_.clear();
  return ended;
}

std::vector<std::shared_ptr<const GroupSnapshot>> Exporter::Snapshots() const {
  std::vector<std::shared_ptr<const GroupSnapshot>> out;
  MutexLock lock(&mu_);
  out.reserve(probers_.size());
  for (const auto& p : probers_) out.push_back(p->Snapshot());
  return out;
}

GroupSpec Exporter::composeGroupLocked(std::size_t group) const {
  return composeGroup(config_.groups[group], shard_, buckets_[group],
                      [this](const std::string& identity) REQUIRES(mu_) -> const NameResult* {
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

void Exporter::lookupLoop() {
  LookupJob job;
  while (nextLookup(&job)) finishLookup(job, resolveName(job.text));
  {
    MutexLock lock(&mu_);
    --lookupsRunning_;
  }
  lookupEnded_.SignalAll();
}

bool Exporter::nextLookup(LookupJob* job) {
  MutexLock lock(&mu_);
  while (!stopping_) {
    // The name due first that no other thread is looking up: a name that takes long
    // does not hold back those due after it.
    auto first = names_.end();
    for (auto it = names_.begin(); it != names_.end(); ++it) {
      if (!it->second.inFlight && (first == names_.end() || it->second.due < first->second.due))
        first = it;
    }
    if (first == names_.end()) {
      namesChanged_.Wait(&mu_);
      continue;
    }
    if (first->second.due > Clock::now()) {
      namesChanged_.WaitUntil(&mu_, first->second.due);
      continue;
    }
    first->second.inFlight = true;
    job->id = first->second.id;
    job->identity = first->first;
    job->text = first->second.text;
    return true;
  }
  return false;
}

void Exporter::finishLookup(const LookupJob& job, const Resolved& r) {
  enum class Log { kNone, kResolved, kFailed } log = Log::kNone;
  std::string newAddr;
  std::string keeping;
  {
    MutexLock lock(&mu_);
    auto it = names_.find(job.identity);
    // Dropped by a reload meanwhile (and perhaps added again).
    if (it == names_.end() || it->second.id != job.id || stopping_) return;
    NameEntry& e = it->second;
    e.inFlight = false;
    const bool first = !e.looked;
    e.looked = true;
    const std::string oldAddr = e.result.addr ? e.result.addr->String() : "";
    bool publish = false;
    if (r.addr) {
      newAddr = r.addr->String();
      publish = addressesText(r.all) != addressesText(e.result.all) || !e.result.error.empty();
      e.result.addr = r.addr;
      e.result.all = r.all;
      e.result.error.clear();
      const std::string lastError = e.result.state->exchangeError("");
      e.due = Clock::now() + config_.resolveInterval;
      if (publish || first || !lastError.empty()) log = Log::kResolved;
    } else {
      e.result.state->failures.fetch_add(1, std::memory_order_relaxed);
      const std::string lastError = e.result.state->exchangeError(r.error);
      // Without an address yet, the map shows why; with one, the target keeps it.
      if (!e.result.addr) {
        publish = e.result.error != r.error;
        e.result.error = r.error;
      }
      e.due = Clock::now() + std::min(config_.resolveInterval, kResolveRetry);
      if (lastError != r.error) log = Log::kFailed;
      keeping = oldAddr.empty() ? "none" : oldAddr;
    }
    if (publish) publishGroupsUsing(job.identity);
  }
  namesChanged_.SignalAll();  // the name is free for the next lookup when it is due
  switch (log) {
    case Log::kResolved:
      logMessage(LogLevel::kInfo, "name resolved", {{"host", job.text}, {"ip", newAddr}});
      break;
    case Log::kFailed:
      logMessage(LogLevel::kWarn, "name lookup failed; trying again",
                 {{"host", job.text}, {"err", r.error}, {"keeping", keeping}});
      break;
    case Log::kNone:
      break;
  }
}

}  // namespace echoround::exporter
