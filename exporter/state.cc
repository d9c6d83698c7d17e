#include "exporter/state.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "exporter/exposition.h"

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
  HistorySteps() {
    for (int k = 0; k < static_cast<int>(std::size(ns)); ++k)
      ns[k] = std::llround(1000 * std::pow(10.0, static_cast<double>(k) / CycleHistory::kStepsPerDecade));
  }
};
const HistorySteps kHistorySteps;

}  // namespace

std::uint8_t CycleHistory::RTTCode(std::int64_t rttNs) {
  const std::int64_t* begin = std::begin(kHistorySteps.ns);
  const auto above = std::upper_bound(begin, std::end(kHistorySteps.ns), rttNs) - begin;
  return static_cast<std::uint8_t>(kFirstRTTCode + std::max<std::ptrdiff_t>(above - 1, 0));
}

std::int64_t CycleHistory::StepNs(std::uint8_t code) {
  return code < kFirstRTTCode ? 0 : kHistorySteps.ns[code - kFirstRTTCode];
}

std::size_t CycleHistory::Read(std::uint64_t requests, std::uint8_t (&out)[kHistoryCycles]) const {
  const std::size_t n = requests < kHistoryCycles ? static_cast<std::size_t>(requests) : kHistoryCycles;
  for (std::size_t i = 0; i < n; ++i)
    out[i] = entries[(requests - n + i) % kHistoryCycles].load(std::memory_order_relaxed);
  return n;
}

void CycleHistory::CopyFrom(const CycleHistory& other) {
  for (int i = 0; i < kHistoryCycles; ++i)
    entries[i].store(other.entries[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void TargetState::observe(const Buckets& layout, std::int64_t rttNs) {
  buckets[layout.indexOf(rttNs)].fetch_add(1, std::memory_order_relaxed);
  rttSumNs.fetch_add(static_cast<std::uint64_t>(rttNs), std::memory_order_relaxed);
  if (layout.native.isZero(rttNs))
    native.observeZero();
  else
    native.observe(layout.native.keyOf(static_cast<double>(rttNs) / 1e9));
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
    case ErrorKind::kNone:
      break;
  }
  return "other";
}

std::string GroupStats::recordCycle(const std::string& error, ErrorKind kind) {
  MutexLock lock(&mu_);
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
