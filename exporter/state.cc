#include "exporter/state.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "exporter/exposition.h"

namespace echoround::exporter {

Buckets::Buckets(const std::vector<double>& bounds) : seconds(bounds) {
  for (const double s : seconds) {
    boundsNs.push_back(static_cast<std::int64_t>(std::llround(s * 1e9)));
    leSuffix.push_back(",le=\"" + doubleText(s) + "\"} ");
  }
  leSuffix.push_back(",le=\"+Inf\"} ");
}

std::size_t Buckets::indexOf(std::int64_t rttNs) const {
  // Needs ascending bounds. With bounds of 1 ms and 5 ms, 1000000 ns gives 0, 1000001 ns gives 1
  // and 6 ms gives 2, the overflow bucket.
  return static_cast<std::size_t>(std::lower_bound(boundsNs.begin(), boundsNs.end(), rttNs) -
                                  boundsNs.begin());
}

TargetTable::TargetTable(std::shared_ptr<const TargetLayout> layoutOf, std::size_t buckets,
                         bool wide)
    : layout(std::move(layoutOf)),
      stride_(kFirstBucket + buckets),
      rttSum_(new std::atomic<std::uint64_t>[layout->records.size()]()),
      lastRTT_(new std::atomic<std::uint32_t>[layout->records.size()]()),
      recent_(new std::atomic<std::uint32_t>[layout->records.size()]()) {
  const std::size_t n = size();
  if (wide) {
    wide_.reset(new std::atomic<std::uint64_t>[n * stride_]());
  } else {
    narrow_.reset(new std::atomic<std::uint32_t>[n * stride_]());
  }
}

std::uint64_t TargetTable::count(std::size_t i, std::size_t k) const {
  const std::memory_order order =
      k == kReplies || k == kLate ? std::memory_order_acquire : std::memory_order_relaxed;
  const std::size_t at = i * stride_ + k;
  return wide_ ? wide_[at].load(order) : narrow_[at].load(order);
}

std::int64_t TargetTable::lastRTTMicros(std::size_t i) const {
  return static_cast<std::int64_t>(lastRTT_[i].load(std::memory_order_relaxed)) - 2;
}

std::uint32_t TargetTable::repliedRecent(std::size_t i) const {
  return recent_[i].load(std::memory_order_relaxed) & 0xffffu;
}

std::uint32_t TargetTable::lateRecent(std::size_t i) const {
  return recent_[i].load(std::memory_order_relaxed) >> 16;
}

void TargetTable::record(std::size_t i, Outcome outcome, std::int64_t rttNs, std::size_t bucket) {
  const std::size_t at = i * stride_;
  auto add = [&](std::size_t k, std::memory_order order) {
    if (wide_) {
      wide_[at + k].fetch_add(1, order);
    } else {
      narrow_[at + k].fetch_add(1, order);
    }
  };
  add(kRequests, std::memory_order_relaxed);
  std::uint32_t last = 1;
  if (outcome == Outcome::kReply) {
    if (kFirstBucket + bucket < stride_) add(kFirstBucket + bucket, std::memory_order_relaxed);
    rttSum_[i].fetch_add(static_cast<std::uint64_t>(rttNs), std::memory_order_relaxed);
    // Release: a scrape that reads this reply (acquire) also reads the request and the
    // round trip.
    add(kReplies, std::memory_order_release);
    last = static_cast<std::uint32_t>(
        std::min<std::int64_t>((rttNs + 500) / 1000, std::int64_t{UINT32_MAX} - 2) + 2);
  } else if (outcome == Outcome::kLate) {
    add(kLate, std::memory_order_release);
  }
  lastRTT_[i].store(last, std::memory_order_relaxed);
  const std::uint32_t r = recent_[i].load(std::memory_order_relaxed);
  const std::uint32_t replied = ((r << 1) & 0xfffeu) | (outcome == Outcome::kReply ? 1u : 0u);
  const std::uint32_t late = ((r >> 16) << 1 & 0xfffeu) | (outcome == Outcome::kLate ? 1u : 0u);
  recent_[i].store(replied | (late << 16), std::memory_order_relaxed);
}

void TargetTable::carryFrom(const TargetTable& old, std::size_t from, std::size_t to) {
  const bool histogram = old.stride_ == stride_;
  const std::size_t n = histogram ? stride_ : kFirstBucket;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t v = old.count(from, k);
    if (wide_) {
      wide_[to * stride_ + k].store(v, std::memory_order_relaxed);
    } else {
      narrow_[to * stride_ + k].store(static_cast<std::uint32_t>(v), std::memory_order_relaxed);
    }
  }
  if (histogram) rttSum_[to].store(old.rttSumNs(from), std::memory_order_relaxed);
  lastRTT_[to].store(old.lastRTT_[from].load(std::memory_order_relaxed), std::memory_order_relaxed);
  recent_[to].store(old.recent_[from].load(std::memory_order_relaxed), std::memory_order_relaxed);
}

std::shared_ptr<TargetTable> TargetTable::Widened() const {
  auto t = std::make_shared<TargetTable>(layout, bucketCount(), true);
  for (std::size_t i = 0; i < size(); ++i) t->carryFrom(*this, i, i);
  return t;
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
  if (!extra.empty()) {
    out.push_back(',');
    out.append(extra);
  }
}

// Indexed by DropReason, so the order has to follow the enum.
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
  lastCycleOk.store(error.empty(), std::memory_order_relaxed);
  // Replaced on success too, so that the caller can compare the texts and notice a new error or a
  // recovery.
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
    // A negative figure is skipped, as the cast would make -1 an addition of 2^64 - 1.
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
