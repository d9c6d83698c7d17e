// The Exporter's lifetime and its reconcile: Apply() brings the groups, their tables and
// the probers in line with a configuration and the names' results; Stop() ends them;
// Snapshots() hands the groups' figures to the readers.
#include "exporter/groups/exporter.h"

#include <arpa/inet.h>
#include <malloc.h>

#include <algorithm>

#include "exporter/base/exposition.h"

namespace echoround::exporter {
namespace {

// "192.0.2.0/24": the prefix of |len| bits (at most the address's) that holds |addr|.
std::string prefixOf(const IPAddress& addr, int len) {
  std::vector<std::uint8_t> ip = addr.ip;
  const int bits = static_cast<int>(ip.size()) * 8;
  len = std::min(len, bits);
  for (int i = len; i < bits; ++i)
    ip[static_cast<std::size_t>(i / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (i % 8)));
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(ip.size() == 4 ? AF_INET : AF_INET6, ip.data(), text, sizeof text);
  return std::string(text) + "/" + std::to_string(len);
}

// Copies the counters of the targets of |old| that stay in |table| (same host text and
// address): a prefix's by cell, the other hosts' by address.
void carryCounters(const GroupSnapshot& old, const std::vector<HostInfo>& hosts, TargetTable& table,
                   bool histogram) {
  const TargetTable& from = *old.targets;
  // Each host's targets are one run of the table, in cell order.
  auto runs = [](const TargetTable& t, std::size_t hostCount) {
    std::vector<std::pair<std::size_t, std::size_t>> r(hostCount, {0, 0});
    for (std::size_t i = t.size(); i-- > 0;) {
      auto& run = r[t.host(i)];
      run.first = i;
      ++run.second;
    }
    return r;
  };
  const auto oldRuns = runs(from, old.hosts.size());
  const auto newRuns = runs(table, hosts.size());
  std::map<std::string, std::size_t> oldHost;
  for (std::size_t h = 0; h < old.hosts.size(); ++h) oldHost.emplace(old.hosts[h].text, h);
  for (std::size_t h = 0; h < hosts.size(); ++h) {
    auto it = oldHost.find(hosts[h].text);
    if (it == oldHost.end()) continue;
    const auto [of, on] = oldRuns[it->second];
    const auto [nf, nn] = newRuns[h];
    if (hosts[h].prefix) {
      // The same prefix: the same address at the same cell.
      std::size_t j = of;
      for (std::size_t i = nf; i < nf + nn; ++i) {
        while (j < of + on && from.pos(j) < table.pos(i)) ++j;
        if (j < of + on && from.pos(j) == table.pos(i)) table.carryFrom(from, j, i, histogram);
      }
      continue;
    }
    // An address or a name: a few targets, by address (a name's may have moved).
    for (std::size_t i = nf; i < nf + nn; ++i) {
      if (!table.pinged(i)) continue;
      for (std::size_t j = of; j < of + on; ++j) {
        if (from.record(j).ip == table.record(i).ip && from.record(j).zone == table.record(i).zone) {
          table.carryFrom(from, j, i, histogram);
          break;
        }
      }
    }
  }
}

// The series of |snap|'s counters other than per target, with the figures of those of
// |old| (the group's snapshot before, or null) whose labels stay.
void aggregateCounters(const GroupSnapshot* old, const GroupConfig& g, GroupSnapshot& snap) {
  snap.counters = g.counters.series;
  snap.counterPrefixLen = g.counters.prefixLen;
  if (g.counters.series == CounterSeries::kTarget) return;
  if (old != nullptr && old->targets == snap.targets && old->counters == snap.counters &&
      old->counterPrefixLen == snap.counterPrefixLen && old->labels == snap.labels) {
    // The same targets and series: the same aggregates.
    snap.counterSeries = old->counterSeries;
    snap.targetAggregate = old->targetAggregate;
    return;
  }
  std::map<std::string, std::shared_ptr<TargetState>> kept;
  if (old != nullptr)
    for (const Aggregate& a : old->counterSeries) kept.emplace(a.labels, a.state);
  std::map<std::string, std::uint32_t> index;  // by labels
  const TargetTable& table = *snap.targets;
  snap.targetAggregate.assign(table.size(), 0);
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!table.pinged(i)) continue;
    std::string labels = snap.labels;
    if (g.counters.series == CounterSeries::kPrefix)
      labels += ",prefix=\"" + prefixOf(table.record(i), g.counters.prefixLen) + "\"";
    auto [it, added] = index.try_emplace(labels, static_cast<std::uint32_t>(snap.counterSeries.size()));
    if (added) {
      auto k = kept.find(labels);
      snap.counterSeries.push_back({labels, k != kept.end() ? k->second : std::make_shared<TargetState>(0)});
    }
    snap.targetAggregate[i] = it->second;
  }
}

// The settings and series of |snap| (its blocks, hosts and version already set) for |g|
// with |table|, |stats| and |buckets|: the group's labels, its aggregate series with the
// figures of |old|'s (the group's snapshot before, or null) whose labels stay, the
// group's histogram (|old|'s when |sameHistogram|), and its names.
void describeGroup(const GroupConfig& g, const std::shared_ptr<TargetTable>& table,
                   const std::shared_ptr<GroupStats>& stats, const std::shared_ptr<const Buckets>& buckets,
                   const GroupSnapshot* old, bool sameHistogram, GroupSnapshot& snap) {
  snap.name = g.name;
  snap.extra = labelPairs(g.labels);
  snap.labels = labelPairs({{"group", g.name}});
  if (!snap.extra.empty()) snap.labels += "," + snap.extra;
  snap.interval = g.interval;
  snap.timeout = g.timeout;
  snap.packetSize = g.packetSize;
  snap.targets = table;
  snap.buckets = buckets;
  snap.stats = stats;
  snap.histogram = g.histogram;
  if (g.histogram == HistogramSeries::kGroup) {
    snap.groupHistogram = sameHistogram ? old->groupHistogram
                                        : std::make_shared<TargetState>(buckets->seconds.size() + 1);
  }
  if (g.replyHopLimit) {
    // Kept with the table's layout; a new layout's targets start without.
    const bool sameTargets = old != nullptr && old->hopLimits && old->targets->layout == table->layout;
    snap.hopLimits = sameTargets ? old->hopLimits : std::make_shared<HopLimits>(table->size());
  }
  aggregateCounters(old, g, snap);
  for (std::size_t i = 0; i < table->size(); ++i)
    if (table->pinged(i)) ++snap.pinged;
  for (const HostInfo& h : snap.hosts) {
    if (!h.name) continue;
    NameInfo n;
    n.host = h.text;
    n.labels = labelPairs({{"group", g.name}, {"host", h.text}});
    const std::string& own = h.labels.empty() ? snap.extra : h.labels;
    if (!own.empty()) n.labels += "," + own;
    n.state = h.name;
    snap.names.push_back(std::move(n));
  }
}

}  // namespace

Exporter::Exporter(Shard shard, Millis lookupDeadline) : shard_(shard), lookupDeadline_(lookupDeadline) {
  lookup_ = std::thread([this] { lookupLoop(); });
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

    targets = applyLocked(&removed);
  }
  resolver_.Wake();
  for (auto& p : removed) p->Stop();
  for (auto& p : removed) p->Join();
  removed.clear();
  // The old tables and layouts are gone: their pages go back to the system, so that the
  // next change of a large configuration starts from the running one's size.
  malloc_trim(0);
  return targets;
}

// The work of one reconcile, handed from step to step.
struct Exporter::Reconcile {
  struct Carry {
    std::size_t group;
    bool histogram;  // the same histogram layout: the targets' histograms carry too
  };
  // The new groups, in config_.groups' order, and their snapshots to publish.
  std::vector<GroupEntry> next;
  std::vector<std::shared_ptr<GroupSnapshot>> snaps;
  std::vector<Carry> carries;
  std::size_t targets = 0;
  // The sets of probe settings, and per set its groups, its new layout (where its
  // prober does not stay as it is) and its prober.
  std::vector<ProbeKey> keys;
  std::vector<std::vector<ProbeGroup>> sets;
  std::vector<std::shared_ptr<ProbeLayout>> layouts;
  std::vector<std::unique_ptr<Prober>> probers;
};

std::size_t Exporter::applyLocked(std::vector<std::unique_ptr<Prober>>* removed) {
  Reconcile r;
  composeGroupsLocked(&r);
  matchProbersLocked(&r);
  handOverLocked(&r, removed);
  installLocked(&r);
  return r.targets;
}

void Exporter::composeGroupsLocked(Reconcile* r) {
  const NameLookup lookup = [this](const std::string& identity) REQUIRES(mu_) -> const NameResult* {
    auto it = names_.find(identity);
    return it == names_.end() ? nullptr : &it->second.result;
  };
  std::vector<std::shared_ptr<const GroupSnapshot>> olds;  // by groups_' entries
  for (const GroupEntry& e : groups_) olds.push_back(e.slot->Get());
  auto oldOf = [&](const std::string& name) REQUIRES(mu_) -> std::size_t {
    for (std::size_t i = 0; i < groups_.size(); ++i)
      if (groups_[i].name == name) return i;
    return groups_.size();
  };

  // A table kept where the composition stays, a new one elsewhere, with the counters of
  // the old one's targets to carry over.
  // A table the prober widened since the last change is the group's table now.
  for (std::size_t i = 0; i < groups_.size(); ++i)
    if (olds[i] && olds[i]->targets->layout == groups_[i].table->layout)
      groups_[i].table = std::const_pointer_cast<TargetTable>(olds[i]->targets);
  for (std::size_t gi = 0; gi < config_.groups.size(); ++gi) {
    const GroupConfig& g = config_.groups[gi];
    const std::shared_ptr<const Buckets>& buckets = buckets_[gi];
    const std::size_t o = oldOf(g.name);
    GroupEntry e;
    e.name = g.name;
    e.compositionKey = compositionKey(g, lookup);
    e.slot = o < groups_.size() ? groups_[o].slot : std::make_shared<GroupSlot>();
    e.stats = o < groups_.size() ? groups_[o].stats : std::make_shared<GroupStats>();
    auto snap = std::make_shared<GroupSnapshot>();
    const std::shared_ptr<const GroupSnapshot> old = o < groups_.size() ? olds[o] : nullptr;
    // Histograms of another layout or kind of series start afresh.
    const bool sameHistogram = old && *old->buckets == *buckets && old->histogram == g.histogram;
    const bool keep = sameHistogram && groups_[o].compositionKey == e.compositionKey;
    if (keep) {
      e.table = groups_[o].table;
      snap->blocks = old->blocks;
      snap->hosts = old->hosts;
      snap->version = old->version;
    } else {
      GroupComposition c = composeGroup(g, shard_, lookup);
      // A target has a histogram of its own only with `histogram: target`.
      const std::size_t tableBuckets = g.histogram == HistogramSeries::kTarget ? buckets->seconds.size() + 1 : 0;
      e.table = std::make_shared<TargetTable>(c.layout, tableBuckets,
                                              e.stats->cycles.load(std::memory_order_relaxed) >= kNarrowCycles);
      snap->blocks = std::move(c.blocks);
      snap->hosts = std::move(c.hosts);
      snap->version = ++snapshotVersions_;
      if (old) r->carries.push_back({r->next.size(), sameHistogram});
    }
    describeGroup(g, e.table, e.stats, buckets, old.get(), sameHistogram, *snap);
    r->targets += e.table->size();
    r->next.push_back(std::move(e));
    r->snaps.push_back(std::move(snap));
  }
}

void Exporter::matchProbersLocked(Reconcile* r) {
  // The groups by probe settings, and for each set whose groups or tables changed a new
  // layout: its Pinger has every address of the set once.
  for (std::size_t i = 0; i < r->next.size(); ++i) {
    const ProbeKey key = ProbeKey::Of(config_.groups[i]);
    auto k = std::find(r->keys.begin(), r->keys.end(), key);
    if (k == r->keys.end()) {
      r->keys.push_back(key);
      r->sets.emplace_back();
      k = r->keys.end() - 1;
    }
    ProbeGroup pg;
    pg.slot = r->next[i].slot;
    pg.table = r->next[i].table;
    pg.stats = r->next[i].stats;
    pg.name = r->next[i].name;
    pg.hopLimits = r->snaps[i]->hopLimits;
    r->sets[static_cast<std::size_t>(k - r->keys.begin())].push_back(std::move(pg));
  }
  r->layouts.resize(r->keys.size());
  r->probers.resize(r->keys.size());
  {
    MutexLock lock(&accountMu_);
    for (std::size_t k = 0; k < r->keys.size(); ++k) {
      auto p = std::find(proberKeys_.begin(), proberKeys_.end(), r->keys[k]);
      if (p == proberKeys_.end()) continue;
      const std::vector<ProbeGroup>& had = probers_[static_cast<std::size_t>(p - proberKeys_.begin())]->GroupsLocked();
      const bool same = had.size() == r->sets[k].size() &&
                        std::equal(had.begin(), had.end(), r->sets[k].begin(), [](const auto& a, const auto& b) {
                          return a.table == b.table && a.name == b.name && a.hopLimits == b.hopLimits;
                        });
      if (same) {
        // Keep the prober's own groups (a widened table stays).
        r->probers[k] = std::move(probers_[static_cast<std::size_t>(p - proberKeys_.begin())]);
      }
    }
  }
  for (std::size_t k = 0; k < r->keys.size(); ++k)
    if (!r->probers[k]) r->layouts[k] = buildProbeLayout(r->keys[k], r->sets[k]);
}

void Exporter::handOverLocked(Reconcile* r, std::vector<std::unique_ptr<Prober>>* removed) {
  // No prober records meanwhile: the old tables are final when their counters are
  // carried, and a cycle that started on an old layout is not recorded.
  MutexLock lock(&accountMu_);
  for (const Reconcile::Carry& c : r->carries) {
    // The slot still has the old snapshot, with the table its prober wrote last.
    carryCounters(*r->next[c.group].slot->Get(), r->snaps[c.group]->hosts, *r->next[c.group].table,
                  c.histogram);
  }
  for (std::size_t k = 0; k < r->keys.size(); ++k) {
    if (r->probers[k]) continue;
    auto p = std::find(proberKeys_.begin(), proberKeys_.end(), r->keys[k]);
    if (p != proberKeys_.end() && probers_[static_cast<std::size_t>(p - proberKeys_.begin())]) {
      auto& prober = probers_[static_cast<std::size_t>(p - proberKeys_.begin())];
      prober->UpdateLocked(r->layouts[k]);
      r->probers[k] = std::move(prober);
    }
  }
  // Probers whose settings are gone record nothing more.
  for (auto& p : probers_) {
    if (!p) continue;
    p->UpdateLocked(nullptr);
    removed->push_back(std::move(p));
  }
  for (std::size_t i = 0; i < r->next.size(); ++i) {
    // A table the prober widened meanwhile stays the published one.
    if (auto cur = r->next[i].slot->Get(); cur && cur->targets != r->next[i].table &&
                                           cur->targets->layout == r->next[i].table->layout) {
      r->snaps[i]->targets = cur->targets;
    }
    r->next[i].slot->Set(r->snaps[i]);
  }
}

void Exporter::installLocked(Reconcile* r) {
  for (std::size_t k = 0; k < r->keys.size(); ++k)
    if (!r->probers[k]) r->probers[k] = std::make_unique<Prober>(r->layouts[k], accountMu_);
  groups_ = std::move(r->next);
  probers_ = std::move(r->probers);
  proberKeys_ = std::move(r->keys);
  MutexLock lock(&slotsMu_);
  slots_.clear();
  for (const GroupEntry& e : groups_) slots_.push_back(e.slot);
}

void Exporter::Stop() {
  std::vector<std::unique_ptr<Prober>> probers;
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    probers = std::move(probers_);
    probers_.clear();
    proberKeys_.clear();
  }
  resolver_.Wake();
  for (auto& p : probers) p->Stop();
  for (auto& p : probers) p->Join();
  if (lookup_.joinable()) lookup_.join();
}

std::vector<std::shared_ptr<const GroupSnapshot>> Exporter::Snapshots() const {
  std::vector<std::shared_ptr<const GroupSnapshot>> out;
  MutexLock lock(&slotsMu_);
  out.reserve(slots_.size());
  for (const auto& s : slots_)
    if (auto snap = s->Get()) out.push_back(std::move(snap));
  return out;
}

}  // namespace echoround::exporter
