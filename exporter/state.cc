#include "exporter/state.h"

#include <algorithm>
#include <cmath>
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
