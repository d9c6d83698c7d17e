#include "exporter/prober.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "exporter/exposition.h"
#include "exporter/logfmt.h"

namespace echoround::exporter {

void applySocketSettings(const GroupConfig& g, Pinger* pinger) {
  pinger->Source = g.source;
  pinger->Source6 = g.source6;
  pinger->Interface = g.interface;
  pinger->TTL = g.ttl;
  pinger->TrafficClass = g.trafficClass;
  pinger->Mark = g.mark;
  pinger->Sockets = g.sockets;
}
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// A target's outcome in cycleRTT_ besides a round trip.
constexpr std::int64_t kNoReply = -1;
constexpr std::int64_t kLateReply = -2;

std::atomic<std::uint64_t> snapshotVersions{0};

void add(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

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

}  // namespace

std::vector<ProbeFamilies> probeFamilies(const Config& config) {
  std::vector<ProbeFamilies> out;
  for (const GroupConfig& g : config.groups) {
    ProbeFamilies f;
    for (const HostSpec& h : g.hosts) {
      const bool v4 = h.kind != HostKind::kName && isIPv4(h.base);
      f.ipv4 = f.ipv4 || h.kind == HostKind::kName || v4;
      f.ipv6 = f.ipv6 || h.kind == HostKind::kName || !v4;
    }
    if (f.ipv4 || f.ipv6) out.push_back(f);
  }
  return out;
}

Prober::Prober(std::shared_ptr<const GroupSpec> spec) : stats_(std::make_shared<GroupStats>()) {
  apply(*spec);
  thread_ = std::thread([this] { loop(); });
}

Prober::~Prober() {
  Stop();
  Join();
}

void Prober::Update(std::shared_ptr<const GroupSpec> spec) {
  {
    MutexLock lock(&mu_);
    pending_ = std::move(spec);
  }
  cv_.SignalAll();
}

void Prober::Stop() {
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    // Stop() takes no lock and does not wait, so it may be called with mu_ held; the
    // Pinger is not replaced or destroyed while running_ points at it.
    if (running_ != nullptr) running_->Stop();
  }
  cv_.SignalAll();
}

void Prober::Join() {
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<const GroupSnapshot> Prober::Snapshot() const {
  MutexLock lock(&mu_);
  return snapshot_;
}

void Prober::apply(const GroupSpec& spec) {
  auto snap = std::make_shared<GroupSnapshot>();
  const GroupConfig& g = spec.settings;
  snap->name = g.name;
  const std::string extra = labelPairs(g.labels);
  snap->labels = labelPairs({{"group", g.name}});
  if (!extra.empty()) snap->labels += "," + extra;
  snap->interval = g.interval;
  snap->timeout = g.timeout;
  snap->packetSize = g.packetSize;
  snap->blocks = spec.blocks;
  snap->buckets = spec.buckets;
  snap->stats = stats_;
  snap->version = ++snapshotVersions;

  snap->histogram = g.histogram;
  snap->counters = g.counters.series;

  // States of the targets and aggregates that stay, by host and address or by labels.
  std::unordered_map<std::string, std::shared_ptr<TargetState>> kept;
  std::unordered_map<std::string, std::shared_ptr<TargetState>> keptAggregates;
  if (current_) {
    for (const TargetInfo& t : current_->targets)
      if (t.state) kept.emplace(t.host + '\n' + t.ip, t.state);
    for (const Aggregate& a : current_->counterSeries) keptAggregates.emplace(a.labels, a.state);
  }
  // A target has a histogram of its own only with `histogram: target`.
  const std::size_t layoutBuckets = spec.buckets->seconds.size() + 1;
  const std::size_t bucketCount = g.histogram == HistogramSeries::kTarget ? layoutBuckets : 0;
  // Histograms of another layout do not carry over.
  const bool sameLayout =
      current_ && *current_->buckets == *spec.buckets && current_->histogram == g.histogram;
  if (g.histogram == HistogramSeries::kGroup) {
    snap->groupHistogram = sameLayout ? current_->groupHistogram
                                      : std::make_shared<TargetState>(layoutBuckets);
  }
  std::unordered_map<std::string, std::uint32_t> aggregateOf;  // by labels
  auto aggregate = [&](const IPAddress& addr) -> std::uint32_t {
    std::string labels = snap->labels;
    if (g.counters.series == CounterSeries::kPrefix)
      labels += ",prefix=\"" + prefixOf(addr, g.counters.prefixLen) + "\"";
    auto [it, added] = aggregateOf.try_emplace(labels, static_cast<std::uint32_t>(snap->counterSeries.size()));
    if (added) {
      auto old = keptAggregates.find(labels);
      snap->counterSeries.push_back(
          {labels, old != keptAggregates.end() ? old->second : std::make_shared<TargetState>(0)});
    }
    return it->second;
  };

  snap->targets.reserve(spec.targets.size());
  if (g.counters.series != CounterSeries::kTarget) snap->targetAggregate.assign(spec.targets.size(), 0);
  std::unordered_map<std::string, bool> namesSeen;
  for (const TargetSpec& t : spec.targets) {
    const std::string& labels = t.labels ? *t.labels : extra;
    TargetInfo info;
    info.host = t.host;
    info.name = t.name;
    info.error = t.error;
    info.block = t.block;
    info.pos = t.pos;
    if (t.addr) {
      info.ip = t.addr->String();
      info.labels = labelPairs({{"group", g.name}, {"host", t.host}, {"ip", info.ip}});
      if (!labels.empty()) info.labels += "," + labels;
      auto it = kept.find(info.host + '\n' + info.ip);
      if (it != kept.end() && sameLayout) {
        info.state = it->second;
      } else {
        info.state = std::make_shared<TargetState>(bucketCount);
        if (it != kept.end()) {
          // New buckets: the histogram starts afresh, the counters go on.
          info.state->requests.store(it->second->requests.load());
          info.state->replies.store(it->second->replies.load());
          info.state->late.store(it->second->late.load());
          info.state->history.CopyFrom(it->second->history);
        }
      }
      if (g.counters.series != CounterSeries::kTarget)
        snap->targetAggregate[snap->targets.size()] = aggregate(*t.addr);
      ++snap->pinged;
    }
    if (t.name && namesSeen.emplace(t.host, true).second) {
      NameInfo n;
      n.host = t.host;
      n.labels = labelPairs({{"group", g.name}, {"host", t.host}});
      if (!labels.empty()) n.labels += "," + labels;
      n.state = t.name;
      snap->names.push_back(std::move(n));
    }
    snap->targets.push_back(std::move(info));
  }

  // A new Pinger for the new set: the library adds targets but does not remove them.
  std::unique_ptr<Pinger> pinger = NewPinger();
  pinger->Size = g.packetSize;
  pinger->MaxRTT = std::chrono::duration_cast<Duration>(g.timeout);
  pinger->OnRecvTarget = [this](const std::shared_ptr<const IPAddress>& target, Duration rtt) {
    onRecv(target.get(), rtt);
  };
  applySocketSettings(g, pinger.get());
  pinger->OnSendError = [this](const IPAddress&, const Error& err) {
    if (!cycleWriteError_) cycleWriteError_ = err;
  };
  byTarget_.clear();
  sameAddress_.assign(spec.targets.size(), kNone);
  // One request per address: the first target with it, by its address text (the same
  // for the IPv4-mapped form), which the snapshot holds.
  std::unordered_map<std::string_view, std::uint32_t> firstOfAddress;
  std::vector<std::uint32_t> lastOfAddress(spec.targets.size(), kNone);
  for (std::uint32_t i = 0; i < spec.targets.size(); ++i) {
    const std::shared_ptr<const IPAddress>& addr = spec.targets[i].addr;
    if (!addr) continue;
    const auto [first, added] = firstOfAddress.try_emplace(snap->targets[i].ip, i);
    if (added) {
      lastOfAddress[i] = i;
      byTarget_.emplace(addr.get(), i);
      pinger->AddIPAddr(addr);
    } else {
      // The same address once more (two names, or a literal inside a prefix): one
      // request, and its reply counts for each of them.
      sameAddress_[lastOfAddress[first->second]] = i;
      lastOfAddress[first->second] = i;
    }
  }
  cycleRTT_.assign(spec.targets.size(), kNoReply);
  pinger_ = std::move(pinger);
  current_ = snap;
  MutexLock lock(&mu_);
  snapshot_ = std::move(snap);
}

void Prober::onRecv(const IPAddress* target, Duration rtt) {
  auto it = byTarget_.find(target);
  std::uint32_t i = it == byTarget_.end() ? kNone : it->second;
  // A target that got only replies that are not its own for this cycle (a late answer to
  // an earlier request, another pinger's) is reported with 0 at the window's end; a send
  // time after the receive time (a clock step) is no round trip either.
  const std::int64_t ns = rtt.count() > 0 ? rtt.count() : kLateReply;
  for (; i != kNone; i = sameAddress_[i])
    if (cycleRTT_[i] == kNoReply) cycleRTT_[i] = ns;
}

void Prober::runCycle() {
  const GroupSnapshot& snap = *current_;
  if (snap.pinged == 0) return;
  std::fill(cycleRTT_.begin(), cycleRTT_.end(), kNoReply);
  cycleWriteError_ = Error();
  Clock::time_point idleAt{};
  pinger_->OnIdle = [&idleAt] { idleAt = Clock::now(); };
  {
    MutexLock lock(&mu_);
    if (stopping_) return;
    running_ = pinger_.get();
  }
  const Clock::time_point start = Clock::now();
  const Error err = pinger_->Run();
  const Clock::time_point end = Clock::now();
  pinger_->OnIdle = nullptr;
  {
    MutexLock lock(&mu_);
    running_ = nullptr;
    // A cycle cut short by Stop() is not counted: its targets had no whole window.
    if (stopping_) return;
  }

  // A cycle whose sockets did not open sent nothing. A request whose write failed (no
  // route, say) still counts: for the target it is a request without a reply.
  const CycleStats cs = pinger_->Stats();
  stats_->addStats(cs);
  if (cs.Sent + cs.WriteErrors > 0) {
    const Buckets& buckets = *snap.buckets;
    const bool aggregated = snap.counters != CounterSeries::kTarget;
    TargetState* groupHistogram = snap.groupHistogram.get();
    for (std::size_t i = 0; i < snap.targets.size(); ++i) {
      TargetState* st = snap.targets[i].state.get();
      if (st == nullptr) continue;
      TargetState* agg = aggregated ? snap.counterSeries[snap.targetAggregate[i]].state.get() : nullptr;
      TargetState* histogram = snap.histogram == HistogramSeries::kTarget ? st : groupHistogram;
      const std::int64_t rtt = cycleRTT_[i];
      const bool replied = rtt > 0;
      const bool late = rtt == kLateReply;
      // The history entry, then the request, the reply last: a scrape reads them in the
      // other order, so it never sees more replies than requests (a map read between the
      // first two may show this cycle's entry in the place of the oldest).
      st->history.Record(st->requests.load(std::memory_order_relaxed),
                         replied ? CycleHistory::RTTCode(rtt)
                         : late  ? CycleHistory::kLate
                                 : CycleHistory::kLost);
      add(st->requests);
      if (agg != nullptr) add(agg->requests);
      if (replied) {
        if (histogram != nullptr) histogram->observe(buckets, rtt);
        // Release: a scrape that reads this reply (acquire) also reads the request and
        // the round trip.
        st->replies.fetch_add(1, std::memory_order_release);
        if (agg != nullptr) agg->replies.fetch_add(1, std::memory_order_release);
      } else if (late) {
        st->late.fetch_add(1, std::memory_order_release);
        if (agg != nullptr) agg->late.fetch_add(1, std::memory_order_release);
      }
    }
  }

  const auto cycleNs = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  std::int64_t sendNs = 0;
  if (idleAt != Clock::time_point{}) {
    sendNs = std::chrono::duration_cast<std::chrono::nanoseconds>(idleAt - start).count() -
             std::chrono::duration_cast<std::chrono::nanoseconds>(snap.timeout).count();
    sendNs = std::max<std::int64_t>(sendNs, 0);
  }
  stats_->lastCycleNs.store(cycleNs, std::memory_order_relaxed);
  stats_->lastSendNs.store(sendNs, std::memory_order_relaxed);
  add(stats_->cycles);
  if (end - start > snap.interval) add(stats_->overruns);

  // Logged when the outcome changes, not at every cycle: a setting the system refuses
  // fails every cycle the same way.
  const std::string errText = err ? err.Text() : std::string();
  const std::string before = stats_->recordCycle(errText, err.Kind());
  if (errText != before) {
    if (errText.empty()) {
      logMessage(LogLevel::kInfo, "cycles succeed again", {{"group", snap.name}});
    } else {
      logMessage(LogLevel::kWarn, "cycle failed",
                 {{"group", snap.name}, {"kind", errorKindLabel(err.Kind())}, {"err", errText}});
    }
  }
  // Failed writes (no route to a target, say) once for each kind of system error: the
  // count is in echoround_write_errors_total.
  if (cycleWriteError_ && loggedWriteErrnos_.insert(cycleWriteError_.Errno()).second) {
    logMessage(LogLevel::kWarn, "request writes failed",
               {{"group", snap.name}, {"count", std::to_string(cs.WriteErrors)},
                {"first", cycleWriteError_.Text()}});
  }
}

void Prober::loop() {
  Clock::time_point next = Clock::now();
  for (;;) {
    std::shared_ptr<const GroupSpec> spec;
    {
      MutexLock lock(&mu_);
      while (!stopping_ && pending_ == nullptr && cv_.WaitUntil(&mu_, next)) {
      }
      if (stopping_) return;
      spec = std::move(pending_);
    }
    if (spec) {
      apply(*spec);
      continue;  // back to the wait: a change does not start a cycle early
    }
    runCycle();
    // Cycles start every interval; one that overran is followed at once.
    next += current_->interval;
    next = std::max(next, Clock::now());
  }
}

}  // namespace echoround::exporter
