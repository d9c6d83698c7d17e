// The target tables and the groups' snapshots: counters, histories, series labels.
#include "exporter/state/state.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <utility>

#include "exporter/base/exposition.h"

namespace echoround::exporter {

Buckets::Buckets(const std::vector<double>& bounds, NativeLayout nativeLayout,
                 bool classicAlongside)
    : seconds(bounds), native(std::move(nativeLayout)), classicInProtobuf(classicAlongside) {
  for (const double s : seconds) {
    boundsNs.push_back(static_cast<std::int64_t>(std::llround(s * 1e9)));
    leSuffix.push_back(",le=\"" + doubleText(s) + "\"} ");
  }
  leSuffix.push_back(",le=\"+Inf\"} ");
}

std::size_t Buckets::indexOf(std::int64_t rttNs) const {
  return static_cast<std::size_t>(std::lower_bound(boundsNs.begin(), boundsNs.end(), rttNs) -
                                  boundsNs.begin());
}

namespace {

// The lower bounds of the round trip codes' steps in nanoseconds: 1 µs * 10^(k/32).
struct HistorySteps {
  std::int64_t ns[256 - CycleHistory::kFirstRTTCode];
  // For each bit width w of a round trip (2^(w-1) <= ns < 2^w), the steps whose bound
  // is below 2^(w-1) and those below 2^w: its step is among the few between.
  std::uint8_t below[65];
  HistorySteps() {
    for (int k = 0; k < static_cast<int>(std::size(ns)); ++k)
      ns[k] = std::llround(1000 * std::pow(10.0, static_cast<double>(k) / CycleHistory::kStepsPerDecade));
    below[0] = 0;
    for (int w = 1; w <= 64; ++w) {
      const std::uint64_t limit = std::uint64_t{1} << (w - 1);
      below[w] = static_cast<std::uint8_t>(std::lower_bound(std::begin(ns), std::end(ns), limit,
                                                            [](std::int64_t b, std::uint64_t v) {
                                                              return static_cast<std::uint64_t>(b) < v;
                                                            }) -
                                           std::begin(ns));
    }
  }
};
const HistorySteps kHistorySteps;

}  // namespace

std::uint8_t CycleHistory::RTTCode(std::int64_t rttNs) {
  // The steps up to rttNs, found among those of its bit width (a dozen at most) rather
  // than all 254.
  const int width = rttNs > 0 ? static_cast<int>(std::bit_width(static_cast<std::uint64_t>(rttNs))) : 0;
  const std::int64_t* begin = std::begin(kHistorySteps.ns);
  const std::int64_t* from = begin + kHistorySteps.below[width];
  const std::int64_t* to = width < 64 ? begin + kHistorySteps.below[width + 1] : std::end(kHistorySteps.ns);
  const auto above = std::upper_bound(from, to, rttNs) - begin;
  return static_cast<std::uint8_t>(kFirstRTTCode + std::max<std::ptrdiff_t>(above - 1, 0));
}

std::int64_t CycleHistory::StepNs(std::uint8_t code) {
  return code < kFirstRTTCode ? 0 : kHistorySteps.ns[code - kFirstRTTCode];
}

void TargetState::observe(const Buckets& layout, std::int64_t rttNs) {
  if (bucketCount > 0) buckets[std::min(layout.indexOf(rttNs), bucketCount - 1)].fetch_add(1, std::memory_order_relaxed);
  rttSumNs.fetch_add(static_cast<std::uint64_t>(rttNs), std::memory_order_relaxed);
  if (layout.native.isZero(rttNs))
    native.observeZero();
  else
    native.observe(layout.native.keyOf(static_cast<double>(rttNs) / 1e9));
}

TargetTable::TargetTable(std::shared_ptr<const TargetLayout> layoutOf, std::size_t buckets,
                         bool wide)
    : layout(std::move(layoutOf)),
      buckets_(buckets),
      history_(new std::atomic<std::uint8_t>[layout->records.size() * kHistoryCycles]()) {
  const std::size_t n = size();
  if (wide) {
    wide_.reset(new std::atomic<std::uint64_t>[n * kCounters]());
  } else {
    narrow_.reset(new std::atomic<std::uint32_t>[n * kCounters]());
  }
  if (buckets > 0) roundTrips_ = std::shared_ptr<TargetRoundTrips[]>(new TargetRoundTrips[n]);
}

std::uint64_t TargetTable::count(std::size_t i, std::size_t k) const {
  const std::memory_order order =
      k == kReplies || k == kLate ? std::memory_order_acquire : std::memory_order_relaxed;
  const std::size_t at = i * kCounters + k;
  return wide_ ? wide_[at].load(order) : narrow_[at].load(order);
}

std::size_t TargetTable::history(std::size_t i, std::uint64_t requests,
                                 std::uint8_t (&out)[kHistoryCycles]) const {
  const std::size_t n = requests < kHistoryCycles ? static_cast<std::size_t>(requests) : kHistoryCycles;
  const std::atomic<std::uint8_t>* ring = history_.get() + i * kHistoryCycles;
  for (std::size_t j = 0; j < n; ++j)
    out[j] = ring[(requests - n + j) % kHistoryCycles].load(std::memory_order_relaxed);
  return n;
}

void TargetTable::record(std::size_t i, Outcome outcome, std::int64_t rttNs, const Buckets& histograms) {
  const std::size_t at = i * kCounters;
  auto add = [&](std::size_t k, std::memory_order order) {
    if (wide_) {
      wide_[at + k].fetch_add(1, order);
    } else {
      narrow_[at + k].fetch_add(1, order);
    }
  };
  const std::uint8_t code = outcome == Outcome::kReply  ? CycleHistory::RTTCode(rttNs)
                           : outcome == Outcome::kLate ? CycleHistory::kLate
                                                       : CycleHistory::kLost;
  history_[i * kHistoryCycles + count(i, kRequests) % kHistoryCycles].store(code, std::memory_order_relaxed);
  add(kRequests, std::memory_order_relaxed);
  if (outcome == Outcome::kReply) {
    if (roundTrips_) {
      const bool zero = histograms.native.isZero(rttNs);
      roundTrips_.get()[i].observe(
          rttNs, static_cast<std::uint32_t>(std::min(histograms.indexOf(rttNs), buckets_ - 1)), zero,
          zero ? 0 : histograms.native.keyOf(static_cast<double>(rttNs) / 1e9));
    }
    // Release: a scrape that reads this reply (acquire) also reads the request and the
    // round trip.
    add(kReplies, std::memory_order_release);
  } else if (outcome == Outcome::kLate) {
    add(kLate, std::memory_order_release);
  }
}

void TargetTable::carryFrom(const TargetTable& old, std::size_t from, std::size_t to, bool histogram) {
  for (std::size_t k = 0; k < kCounters; ++k) {
    const std::uint64_t v = old.count(from, k);
    if (wide_) {
      wide_[to * kCounters + k].store(v, std::memory_order_relaxed);
    } else {
      narrow_[to * kCounters + k].store(static_cast<std::uint32_t>(v), std::memory_order_relaxed);
    }
  }
  if (histogram && roundTrips_ && old.roundTrips_ && old.buckets_ == buckets_)
    roundTrips_.get()[to].copyFrom(old.roundTrips_.get()[from]);
  if (old.duplicateCounts_ != duplicateCounts_) {
    if (const std::uint64_t d = old.duplicates(from); d != 0) duplicateCounts()[to].store(d, std::memory_order_relaxed);
  }
  for (int j = 0; j < kHistoryCycles; ++j) {
    history_[to * kHistoryCycles + static_cast<std::size_t>(j)].store(
        old.history_[from * kHistoryCycles + static_cast<std::size_t>(j)].load(std::memory_order_relaxed),
        std::memory_order_relaxed);
  }
}

std::shared_ptr<TargetTable> TargetTable::Widened() const {
  // The same histograms, shared: they widen on their own.
  auto t = std::make_shared<TargetTable>(layout, 0, true);
  t->buckets_ = buckets_;
  t->roundTrips_ = roundTrips_;
  t->duplicateCounts_ = duplicateCounts_;
  t->duplicates_.store(duplicateCounts_.get(), std::memory_order_release);
  for (std::size_t i = 0; i < size(); ++i) t->carryFrom(*this, i, i, false);
  return t;
}

std::atomic<std::uint64_t>* TargetTable::duplicateCounts() {
  if (!duplicateCounts_) {
    duplicateCounts_ = std::shared_ptr<std::atomic<std::uint64_t>[]>(new std::atomic<std::uint64_t>[size()]());
    duplicates_.store(duplicateCounts_.get(), std::memory_order_release);
  }
  return duplicateCounts_.get();
}

void TargetTable::addDuplicates(std::size_t i, std::uint64_t n) {
  duplicateCounts()[i].fetch_add(n, std::memory_order_relaxed);
}

std::string GroupSnapshot::ip(std::size_t i) const {
  return targets->pinged(i) ? targets->record(i).String() : std::string();
}

void GroupSnapshot::appendLabels(std::string& out, std::size_t i) const {
  out.append("group=\"");
  appendLabelValue(out, name);
  out.append("\",host=\"");
  appendLabelValue(out, hostOf(i).text);
  out.append("\",ip=\"");
  appendLabelValue(out, ip(i));
  out.push_back('"');
  const std::string& own = hostOf(i).labels.empty() ? extra : hostOf(i).labels;
  if (!own.empty()) {
    out.push_back(',');
    out.append(own);
  }
}

std::string_view GroupSnapshot::counterLabels(std::size_t i, std::string& scratch) const {
  if (counters != CounterSeries::kTarget) return counterSeries[i].labels;
  scratch.clear();
  appendLabels(scratch, i);
  return scratch;
}

std::string_view GroupSnapshot::histogramLabels(std::size_t i, std::string& scratch) const {
  if (histogram != HistogramSeries::kTarget) return labels;
  scratch.clear();
  appendLabels(scratch, i);
  return scratch;
}

const char* const kDropReasonLabels[kDropReasons] = {"not_target", "not_echo_reply", "duplicate",
                                                     "unreadable", "left_queued"};

const char* errorKindLabel(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kPermission:
      return "permission";
    case ErrorKind::kSocket:
      return "socket";
    case ErrorKind::kRead:
      return "read";
    case ErrorKind::kInvalidArgument:
      return "invalid_argument";
    case ErrorKind::kEncode:
      return "encode";
    case ErrorKind::kTooBig:
      return "too_big";
    case ErrorKind::kNone:
      break;
  }
  return "other";
}

std::string GroupStats::recordCycle(const std::string& error, ErrorKind kind) {
  // A success after a success changes nothing: lastCycleOk is only set here, with
  // lastError_ to the same cycle's error, by the prober that records the group (at a
  // hand-over between probers the two may record in either order, as they could before).
  if (error.empty() && lastCycleOk.load(std::memory_order_relaxed)) return std::string();
  MutexLock lock(&mu_);
  lastCycleOk.store(error.empty(), std::memory_order_relaxed);
  std::string before = std::exchange(lastError_, error);
  if (error.empty()) return before;
  const std::string label = errorKindLabel(kind);
  for (auto& [name, count] : failures_) {
    if (name == label) {
      ++count;
      return before;
    }
  }
  failures_.emplace_back(label, 1);
  return before;
}

std::string GroupStats::lastError() const {
  MutexLock lock(&mu_);
  return lastError_;
}

std::vector<std::pair<std::string, std::uint64_t>> GroupStats::failures() const {
  MutexLock lock(&mu_);
  return failures_;
}

void GroupStats::addStats(const CycleStats& s) {
  auto add = [](std::atomic<std::uint64_t>& counter, std::int64_t n) {
    if (n > 0) counter.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
  };
  add(writeErrors, s.WriteErrors);
  add(kernelDrops, s.KernelDrops);
  add(foreignReplies, s.ZeroRTT);
  add(dropped[kNotTarget], s.NotTarget);
  add(dropped[kNotEchoReply], s.NotEchoReply);
  add(dropped[kDuplicate], s.Duplicate);
  add(dropped[kUnreadable], s.Unreadable);
  add(dropped[kLeftQueued], s.LeftQueued);
}

}  // namespace echoround::exporter
