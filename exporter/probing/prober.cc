// A Prober's thread: a ping cycle every interval with its Pinger, and each target's
// outcome recorded into its group's table.
#include "exporter/probing/prober.h"

#include <errno.h>
#include <linux/futex.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>
#include <tuple>

#include "exporter/base/logfmt.h"

namespace echoround::exporter {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kNone = ProbeLayout::kNoTarget;

// From this many targets on, the memory a cycle used (the library's per-target state,
// freed when Run() returns, in this thread's own heap) goes back to the system after
// the cycle: about 130 bytes a target that would otherwise stay resident between
// cycles. Below, the pages are few and kept for the next cycle.
constexpr std::uint32_t kTrimAfterCycle = 1 << 16;

// A cycle's list of duplicate replies keeps its room for the next cycle up to this many
// entries (8 bytes each); a longer one (a host or filter that repeats every reply of a
// large group) gives it back after the cycle.
constexpr std::size_t kKeptDuplicates = 1024;

// A target's outcome in cycleRTT_ besides a round trip.
constexpr std::int64_t kNoReply = -1;
constexpr std::int64_t kLateReply = -2;

// An address as the Pinger tells targets apart (its target key), with the target's
// number, for finding the records of one address; records without a key go by text.
struct AddressKey {
  TargetKey key;
  std::uint32_t target = 0;
  bool operator<(const AddressKey& o) const {
    return key != o.key ? key < o.key : target < o.target;
  }
};

const ProbeLayout::Range* rangeOf(const ProbeLayout& layout, const IPAddress* record) {
  auto it = std::upper_bound(layout.ranges.begin(), layout.ranges.end(), record,
                             [](const IPAddress* r, const ProbeLayout::Range& x) {
                               return std::less<const IPAddress*>()(r, x.base);
                             });
  if (it == layout.ranges.begin()) return nullptr;
  --it;
  if (record >= it->base + it->count) return nullptr;
  return &*it;
}

// The group of target number |t|.
std::size_t groupOf(const ProbeLayout& layout, std::uint32_t t) {
  auto it = std::upper_bound(layout.groupFirst.begin(), layout.groupFirst.end(), t);
  return static_cast<std::size_t>(it - layout.groupFirst.begin()) - 1;
}

}  // namespace

void applySocketSettings(const ProbeKey& k, Pinger* pinger) {
  std::tie(pinger->Source, pinger->Source6, pinger->Interface, pinger->TTL, pinger->TrafficClass,
           pinger->Mark, pinger->Sockets, pinger->DontFragment) =
      std::tie(k.source, k.source6, k.interface, k.ttl, k.trafficClass, k.mark, k.sockets, k.dontFragment);
}

void applySocketSettings(const GroupConfig& g, Pinger* pinger) { applySocketSettings(ProbeKey::Of(g), pinger); }

ProbeKey ProbeKey::Of(const GroupConfig& g) {
  ProbeKey k;
  k.interval = g.interval;
  k.timeout = g.timeout;
  k.packetSize = g.packetSize;
  k.source = g.source;
  k.source6 = g.source6;
  k.interface = g.interface;
  k.ttl = g.ttl;
  k.trafficClass = g.trafficClass;
  k.mark = g.mark;
  k.sockets = g.sockets;
  k.dontFragment = g.dontFragment;
  return k;
}

std::vector<ProbeFamilies> probeFamilies(const Config& config) {
  std::vector<std::pair<ProbeKey, ProbeFamilies>> sets;
  for (const GroupConfig& g : config.groups) {
    ProbeFamilies f;
    f.sockets = g.sockets;
    for (const HostSpec& h : g.hosts) {
      const bool v4 = h.kind != HostKind::kName && isIPv4(h.base);
      f.ipv4 = f.ipv4 || h.kind == HostKind::kName || v4;
      f.ipv6 = f.ipv6 || h.kind == HostKind::kName || !v4;
      f.targets += h.count;
    }
    if (!f.ipv4 && !f.ipv6) continue;
    const ProbeKey key = ProbeKey::Of(g);
    auto it = std::find_if(sets.begin(), sets.end(), [&](const auto& s) { return s.first == key; });
    if (it == sets.end()) {
      sets.emplace_back(key, f);
    } else {
      it->second.ipv4 = it->second.ipv4 || f.ipv4;
      it->second.ipv6 = it->second.ipv6 || f.ipv6;
      it->second.targets += f.targets;
    }
  }
  std::vector<ProbeFamilies> out;
  for (const auto& s : sets) out.push_back(s.second);
  return out;
}

namespace {

std::function<void(Pinger&)>& newPingerHook() {
  static std::function<void(Pinger&)> hook;
  return hook;
}

}  // namespace

void setNewPingerHook(std::function<void(Pinger&)> hook) { newPingerHook() = std::move(hook); }

std::shared_ptr<ProbeLayout> buildProbeLayout(const ProbeKey& key, std::vector<ProbeGroup> groups) {
  auto layout = std::make_shared<ProbeLayout>();
  layout->key = key;
  layout->groups = std::move(groups);
  std::uint64_t total = 0;
  for (std::uint32_t gi = 0; gi < layout->groups.size(); ++gi) {
    const TargetTable& t = *layout->groups[gi].table;
    layout->hopLimits = layout->hopLimits || layout->groups[gi].hopLimits != nullptr;
    layout->groupFirst.push_back(static_cast<std::uint32_t>(total));
    if (t.size() > 0)
      layout->ranges.push_back({t.layout->records.data(), t.size(), gi, static_cast<std::uint32_t>(total)});
    total += t.size();
  }
  layout->total = static_cast<std::uint32_t>(total);
  std::sort(layout->ranges.begin(), layout->ranges.end(), [](const auto& a, const auto& b) {
    return std::less<const IPAddress*>()(a.base, b.base);
  });

  std::unique_ptr<Pinger> pinger = NewPinger();
  pinger->Size = key.packetSize;
  pinger->MaxRTT = std::chrono::duration_cast<Duration>(key.timeout);
  applySocketSettings(key, pinger.get());
  if (newPingerHook()) newPingerHook()(*pinger);

  // Each address once: the first of its records is the Pinger's target, the others
  // follow it in the chain of sameAddress.
  std::vector<AddressKey> numeric;
  numeric.reserve(layout->total);
  std::map<std::string, std::uint32_t> byText;  // the rest, few: address text -> last
  std::vector<std::pair<const ProbeGroup*, std::size_t>> recordOf;  // target number -> where
  recordOf.reserve(layout->total);
  for (const ProbeGroup& g : layout->groups)
    for (std::size_t i = 0; i < g.table->size(); ++i) recordOf.emplace_back(&g, i);
  auto add = [&](std::uint32_t t) {
    ++layout->addresses;
    const auto& [g, i] = recordOf[t];
    pinger->AddIPAddr(std::shared_ptr<const IPAddress>(g->table->layout, &g->table->record(i)));
  };
  for (std::uint32_t t = 0; t < layout->total; ++t) {
    const auto& [g, i] = recordOf[t];
    if (!g->table->pinged(i)) continue;
    AddressKey k;
    if (g->table->record(i).Key(&k.key)) {
      k.target = t;
      numeric.push_back(k);
      continue;
    }
    auto [it, added] = byText.try_emplace(g->table->record(i).String(), t);
    if (added) {
      add(t);
    } else {
      layout->sameAddress.emplace_back(it->second, t);
      it->second = t;
    }
  }
  std::sort(numeric.begin(), numeric.end());
  for (std::size_t j = 0; j < numeric.size(); ++j) {
    if (j > 0 && numeric[j].key == numeric[j - 1].key) {
      layout->sameAddress.emplace_back(numeric[j - 1].target, numeric[j].target);
    } else {
      add(numeric[j].target);
    }
  }
  std::sort(layout->sameAddress.begin(), layout->sameAddress.end());
  layout->sameAddress.shrink_to_fit();
  layout->pinger = std::move(pinger);
  return layout;
}

std::uint32_t ProbeLayout::nextSame(std::uint32_t t) const {
  auto it = std::lower_bound(sameAddress.begin(), sameAddress.end(), std::make_pair(t, std::uint32_t{0}));
  return it != sameAddress.end() && it->first == t ? it->second : kNoTarget;
}

Prober::Prober(std::shared_ptr<ProbeLayout> layout, Mutex& accountMu)
    : accountMu_(accountMu), current_(std::move(layout)) {
  thread_ = std::thread([this] { loop(); });
}

Prober::~Prober() {
  Stop();
  Join();
}

void Prober::UpdateLocked(std::shared_ptr<ProbeLayout> layout) {
  current_ = std::move(layout);
  ++epoch_;
}

const std::vector<ProbeGroup>& Prober::GroupsLocked() const { return current_->groups; }

void Prober::Stop() {
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    // Stop() takes no lock and does not wait, so it may be called with mu_ held; the
    // Pinger is not destroyed while running_ points at it.
    if (running_ != nullptr) running_->Stop();
  }
  wake_.store(1, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&wake_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void Prober::Join() {
  if (thread_.joinable()) thread_.join();
}

void Prober::onRecv(const ProbeLayout& layout, const IPAddress* record, Duration rtt, int hopLimit) {
  const ProbeLayout::Range* r = rangeOf(layout, record);
  if (r == nullptr) return;
  // A target that got only replies that are not its own for this cycle (a late answer to
  // an earlier request, another pinger's) is reported with 0 at the window's end; a send
  // time after the receive time (a clock step) is no round trip either.
  const std::int64_t ns = rtt.count() > 0 ? rtt.count() : kLateReply;
  for (std::uint32_t t = r->first + static_cast<std::uint32_t>(record - r->base); t != kNone;
       t = layout.nextSame(t)) {
    if (cycleRTT_[t] != kNoReply) continue;
    cycleRTT_[t] = ns;
    if (ns > 0 && !cycleHopLimit_.empty()) cycleHopLimit_[t] = static_cast<std::int16_t>(hopLimit);
  }
}

void Prober::onSendError(const ProbeLayout& layout, const IPAddress& record, const Error& err) {
  auto count = [&](std::size_t group) {
    ++cycleWriteErrors_[group];
    if (!cycleWriteError_[group]) cycleWriteError_[group] = err;
    cycleWriteFailed_ = true;
  };
  const ProbeLayout::Range* r = rangeOf(layout, &record);
  if (r == nullptr) {
    // Not one of the records (a copy): a failed write of the cycle for each group.
    for (std::size_t g = 0; g < cycleWriteErrors_.size(); ++g) count(g);
    return;
  }
  for (std::uint32_t t = r->first + static_cast<std::uint32_t>(&record - r->base); t != kNone;
       t = layout.nextSame(t))
    count(groupOf(layout, t));
}

void Prober::onDuplicate(const ProbeLayout& layout, const IPAddress* record) {
  const ProbeLayout::Range* r = rangeOf(layout, record);
  if (r == nullptr) return;
  for (std::uint32_t t = r->first + static_cast<std::uint32_t>(record - r->base); t != kNone;
       t = layout.nextSame(t)) {
    if (!cycleDuplicates_.empty() && cycleDuplicates_.back().first == t &&
        cycleDuplicates_.back().second != UINT32_MAX) {
      ++cycleDuplicates_.back().second;
    } else {
      cycleDuplicates_.emplace_back(t, 1);
    }
  }
}

namespace {

// Adds the duplicate replies of |dups| (sorted by target number) that fall in the
// targets of |table|, the first of which is target number |first|, to its targets and to
// their aggregates where |snap| has them.
void addDuplicates(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& dups, std::uint32_t first,
                   TargetTable& table, const GroupSnapshot& snap) {
  auto it = std::lower_bound(dups.begin(), dups.end(), std::make_pair(first, std::uint32_t{0}));
  for (; it != dups.end() && it->first - first < table.size(); ++it) {
    const std::size_t i = it->first - first;
    table.addDuplicates(i, it->second);
    if (snap.counters != CounterSeries::kTarget && i < snap.targetAggregate.size())
      snap.counterSeries[snap.targetAggregate[i]].state->duplicates.fetch_add(it->second, std::memory_order_relaxed);
  }
}

}  // namespace

bool Prober::accountLocked(ProbeLayout& layout, std::uint64_t epoch, const CycleStats& cs,
                           std::int64_t cycleNs, std::int64_t sendNs, bool overrun) {
  // The set's membership changes between cycles: a cycle that started before a change
  // counts for the groups that are still in the set with the same table, and for none
  // that left it or got a new table.
  cycleRecorded_.assign(layout.groups.size(), epoch == epoch_ ? 1 : 0);
  if (epoch != epoch_ && current_) {
    for (std::size_t gi = 0; gi < layout.groups.size(); ++gi) {
      const ProbeGroup& g = layout.groups[gi];
      cycleRecorded_[gi] = std::any_of(current_->groups.begin(), current_->groups.end(), [&](const ProbeGroup& c) {
        return c.slot == g.slot && c.table == g.table;
      });
    }
  }
  if (std::none_of(cycleRecorded_.begin(), cycleRecorded_.end(), [](std::uint8_t r) { return r != 0; })) return false;
  const bool sent = cs.Sent + cs.WriteErrors > 0;
  for (std::size_t gi = 0; gi < layout.groups.size(); ++gi) {
    if (!cycleRecorded_[gi]) continue;
    ProbeGroup& g = layout.groups[gi];
    if (!g.table->wide() && g.stats->cycles.load(std::memory_order_relaxed) >= kNarrowCycles) {
      // No counter may pass 2^32 - 1: 64-bit ones from now on, published at once.
      g.table = g.table->Widened();
      if (auto snap = g.slot->Get()) {
        auto wider = std::make_shared<GroupSnapshot>(*snap);
        wider->targets = g.table;
        g.slot->Set(std::move(wider));
      }
    }
    TargetTable& table = *g.table;
    // The group's series that stand for many targets, and its histogram layout.
    const GroupSnapshot* snap = g.slot->GetWithAccountLock();
    const Buckets& buckets = *snap->buckets;
    const bool aggregated = snap->counters != CounterSeries::kTarget;
    TargetState* groupHistogram = snap->groupHistogram.get();
    HopLimits* hopLimits = g.hopLimits.get();
    const std::uint32_t first = layout.groupFirst[gi];
    std::uint64_t late = 0;
    if (sent) {
      for (std::size_t i = 0; i < table.size(); ++i) {
        if (!table.pinged(i)) continue;
        const std::int64_t rtt = cycleRTT_[first + i];
        const Outcome outcome = rtt > 0 ? Outcome::kReply : rtt == kLateReply ? Outcome::kLate : Outcome::kLost;
        table.record(i, outcome, rtt, buckets);
        if (outcome == Outcome::kLate) ++late;
        if (outcome == Outcome::kReply && hopLimits != nullptr && cycleHopLimit_[first + i] >= 0)
          hopLimits->Set(i, cycleHopLimit_[first + i]);
        if (outcome == Outcome::kReply && groupHistogram != nullptr) groupHistogram->observe(buckets, rtt);
        if (!aggregated) continue;
        TargetState& agg = *snap->counterSeries[snap->targetAggregate[i]].state;
        // The request first, the outcome with release, as for a target.
        agg.requests.fetch_add(1, std::memory_order_relaxed);
        if (outcome == Outcome::kReply) agg.replies.fetch_add(1, std::memory_order_release);
        if (outcome == Outcome::kLate) agg.late.fetch_add(1, std::memory_order_release);
      }
      addDuplicates(cycleDuplicates_, first, table, *snap);
    }
    // The cycle's packet figures are the shared cycle's; the late replies and failed
    // writes are the group's own.
    CycleStats own = cs;
    own.ZeroRTT = static_cast<std::int64_t>(late);
    own.WriteErrors = static_cast<std::int64_t>(cycleWriteErrors_[gi]);
    g.stats->addStats(own);
    g.stats->lastCycleNs.store(cycleNs, std::memory_order_relaxed);
    g.stats->lastSendNs.store(sendNs, std::memory_order_relaxed);
    g.stats->cycles.fetch_add(1, std::memory_order_relaxed);
    if (overrun) g.stats->overruns.fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

void Prober::runCycle(const std::shared_ptr<ProbeLayout>& layoutPtr, std::uint64_t epoch) {
  ProbeLayout& layout = *layoutPtr;
  // Names without an address are no target of the Pinger: nothing to ping yet.
  if (layout.addresses == 0) return;
  beginCycle(layout);
  CycleRun run;
  if (!runPinger(layout, &run)) return;
  if (!recordCycle(layout, epoch, run)) return;
  releaseCycleMemory(layout);
  logCycleOutcome(layout, run.err);
}

void Prober::beginCycle(ProbeLayout& layout) {
  cycleRTT_.assign(layout.total, kNoReply);
  cycleWriteErrors_.assign(layout.groups.size(), 0);
  if (cycleWriteFailed_ || cycleWriteError_.size() != layout.groups.size()) {
    cycleWriteError_.assign(layout.groups.size(), Error());
    cycleWriteFailed_ = false;
  }
  idleAt_ = Clock::time_point{};
  if (layout.hopLimits) {
    cycleHopLimit_.assign(layout.total, HopLimits::kNone);
  } else {
    cycleHopLimit_.clear();
  }
  cycleDuplicates_.clear();
  // The callbacks are set at the layout's first cycle and stay: only this thread runs
  // its Pinger.
  if (layout.callbacksOf == this) return;
  layout.callbacksOf = this;
  Pinger& pinger = *layout.pinger;
  pinger.OnIdle = [this] { idleAt_ = Clock::now(); };
  // Only a layout with a group that shows them has its sockets give the replies' details.
  if (layout.hopLimits) {
    pinger.OnRecvInfo = [this, &layout](const std::shared_ptr<const IPAddress>& record, Duration rtt,
                                        const ReplyInfo& info) {
      onRecv(layout, record.get(), rtt, info.TTL);
    };
  } else {
    pinger.OnRecvTarget = [this, &layout](const std::shared_ptr<const IPAddress>& record, Duration rtt) {
      onRecv(layout, record.get(), rtt, HopLimits::kNone);
    };
  }
  pinger.OnSendError = [this, &layout](const IPAddress& record, const Error& err) {
    onSendError(layout, record, err);
  };
  pinger.OnDuplicate = [this, &layout](const std::shared_ptr<const IPAddress>& record, Duration) {
    onDuplicate(layout, record.get());
  };
}

bool Prober::runPinger(ProbeLayout& layout, CycleRun* run) {
  Pinger& pinger = *layout.pinger;
  {
    MutexLock lock(&mu_);
    if (stopping_) return false;
    running_ = &pinger;
  }
  run->start = Clock::now();
  run->err = pinger.Run();
  run->end = Clock::now();
  MutexLock lock(&mu_);
  running_ = nullptr;
  // A cycle cut short by Stop() is not counted: its targets had no whole window.
  return !stopping_;
}

bool Prober::recordCycle(ProbeLayout& layout, std::uint64_t epoch, const CycleRun& run) {
  const auto cycleNs = std::chrono::duration_cast<std::chrono::nanoseconds>(run.end - run.start).count();
  std::int64_t sendNs = 0;
  if (idleAt_ != Clock::time_point{}) {
    sendNs = std::chrono::duration_cast<std::chrono::nanoseconds>(idleAt_ - run.start).count() -
             std::chrono::duration_cast<std::chrono::nanoseconds>(layout.key.timeout).count();
    sendNs = std::max<std::int64_t>(sendNs, 0);
  }
  // A cycle whose sockets did not open sent nothing. A request whose write failed (no
  // route, say) still counts: for the target it is a request without a reply.
  const CycleStats cs = layout.pinger->Stats();
  // The prober thread's own list, sorted before the lock that scrapes wait on.
  std::sort(cycleDuplicates_.begin(), cycleDuplicates_.end());
  MutexLock lock(&accountMu_);
  return accountLocked(layout, epoch, cs, cycleNs, sendNs, run.end - run.start > layout.key.interval);
}

void Prober::releaseCycleMemory(const ProbeLayout& layout) {
  if (cycleDuplicates_.capacity() > kKeptDuplicates)
    std::vector<std::pair<std::uint32_t, std::uint32_t>>().swap(cycleDuplicates_);
  // The histogram windows that the cycle's round trips outgrew, unless a scrape reads.
  reclaimNativeWindows();
  if (layout.total >= kTrimAfterCycle) {
    // The cycle's outcomes too: 8 bytes a target until the next cycle.
    std::vector<std::int64_t>().swap(cycleRTT_);
    std::vector<std::int16_t>().swap(cycleHopLimit_);
    malloc_trim(0);
  }
}

void Prober::logCycleOutcome(const ProbeLayout& layout, const Error& err) {
  // Logged when the outcome changes, not at every cycle: a setting the system refuses
  // fails every cycle the same way.
  const std::string errText = err ? err.Text() : std::string();
  for (std::size_t gi = 0; gi < layout.groups.size(); ++gi) {
    if (!cycleRecorded_[gi]) continue;
    const ProbeGroup& g = layout.groups[gi];
    const std::string before = g.stats->recordCycle(errText, err.Kind());
    if (errText == before) continue;
    if (errText.empty()) {
      logMessage(LogLevel::kInfo, "cycles succeed again", {{"group", g.name}});
    } else {
      logMessage(LogLevel::kWarn, "cycle failed",
                 {{"group", g.name}, {"kind", errorKindLabel(err.Kind())}, {"err", errText}});
    }
  }
  // Failed writes (no route to a target, say) once for each kind of system error: the
  // count is in echoround_write_errors_total.
  for (std::size_t gi = 0; gi < layout.groups.size(); ++gi) {
    const Error& first = cycleWriteError_[gi];
    if (!cycleRecorded_[gi] || !first || !loggedWriteErrnos_.emplace(layout.groups[gi].name, first.Errno()).second) continue;
    logMessage(LogLevel::kWarn, "request writes failed",
               {{"group", layout.groups[gi].name}, {"count", std::to_string(cycleWriteErrors_[gi])},
                {"first", first.Text()}});
  }
}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);  // the futex word itself

bool Prober::sleepUntil(Clock::time_point t) {
  // The steady clock is CLOCK_MONOTONIC.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const timespec until{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  if (wake_.load(std::memory_order_acquire) != 0) return false;
  // An absolute deadline of FUTEX_WAIT_BITSET is on CLOCK_MONOTONIC.
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&wake_), FUTEX_WAIT_BITSET_PRIVATE, 0u, &until,
                 nullptr, FUTEX_BITSET_MATCH_ANY) != 0 &&
         errno == ETIMEDOUT;
}

void Prober::loop() {
  Clock::time_point next = Clock::now();
  for (;;) {
    // A wait that ran out reached |next|, and a Stop() meanwhile is seen before the
    // Pinger runs (runPinger()); otherwise the wake-up may be Stop()'s, a signal's, or
    // early.
    if (!sleepUntil(next)) {
      {
        MutexLock lock(&mu_);
        if (stopping_) return;
      }
      if (Clock::now() < next) continue;
    }
    std::shared_ptr<ProbeLayout> layout;
    std::uint64_t epoch = 0;
    {
      MutexLock lock(&accountMu_);
      layout = current_;
      epoch = epoch_;
    }
    if (!layout) return;  // retired: its settings are gone, and Stop() follows
    runCycle(layout, epoch);
    // Cycles start every interval; one that overran is followed at once.
    next += layout->key.interval;
    next = std::max(next, Clock::now());
  }
}

}  // namespace echoround::exporter
