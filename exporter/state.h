// What the probing side shares with the HTTP side, and the main thread's reload status.
//
// Each group's target set is an immutable GroupSnapshot, replaced as a whole when the
// targets change (reload, a name that resolves to a new address). The figures of a target
// live in its TargetState: atomics written by the group's thread at the end of each cycle
// and read by scrapes without a lock. A state outlives a snapshot change as long as its
// group, host and address stay, so counters carry over.
#ifndef ECHOROUND_EXPORTER_STATE_H_
#define ECHOROUND_EXPORTER_STATE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <echoround/echoround.h>

#include "exporter/config.h"
#include "exporter/native_histogram.h"
#include "exporter/mutex.h"
#include "exporter/process_metrics.h"

namespace echoround::exporter {

// The RTT histogram's layout, shared by every target of a snapshot: the classic buckets
// of the text format, and the native histogram of the protobuf format (with the classic
// buckets beside it where they were configured).
struct Buckets {
  explicit Buckets(const std::vector<double>& seconds,
                   NativeLayout native = {kDefaultNativeSchema, kDefaultNativeZeroThreshold},
                   bool classicInProtobuf = false);
  bool operator==(const Buckets& o) const {
    return seconds == o.seconds && native == o.native && classicInProtobuf == o.classicInProtobuf;
  }
  std::vector<double> seconds;        // upper bounds
  std::vector<std::int64_t> boundsNs; // the same in nanoseconds (an RTT <= bound counts)
  std::vector<std::string> leSuffix;  // `,le="5e-05"} ` per bound, then `,le="+Inf"} `
  // The bucket of a positive round trip: the first bound it does not exceed, or the
  // overflow bucket (index seconds.size()).
  std::size_t indexOf(std::int64_t rttNs) const;
  NativeLayout native;
  bool classicInProtobuf;
};

// The recent cycles whose loss a map cell's state tells.
constexpr int kRecentCycles = 10;

// A target's last kHistoryCycles cycles, one byte each, for the map's history of a
// target: 60 bytes a target (3.75 MiB for 65,536 targets, 60 MiB for 1,048,576), where
// the exact figures are in Prometheus. The entry of the cycle that is the target's
// n-th request (n from 0) is at n % kHistoryCycles, so the request count is the ring's
// head; the entry is written before the count grows.
constexpr int kHistoryCycles = 60;
struct CycleHistory {
  // Entry codes: no reply; a reply that was not the target's own for the cycle (it
  // carried another cycle's identifier, so it has no round trip); otherwise a round trip
  // on a log scale of 32 steps a decade from 1 µs (kFirstRTTCode: below 1.075 µs,
  // 255: 80.6 s and more). Decades start a step, so 1, 10 and 100 ms are step bounds.
  static constexpr std::uint8_t kLost = 0;
  static constexpr std::uint8_t kLate = 1;
  static constexpr std::uint8_t kFirstRTTCode = 2;
  static constexpr int kStepsPerDecade = 32;

  // The code of a round trip (one below 1 µs counts as 1 µs).
  static std::uint8_t RTTCode(std::int64_t rttNs);
  // The lower bound of a round trip code's step in nanoseconds.
  static std::int64_t StepNs(std::uint8_t code);

  // The entry of the target's request number |requestsBefore| (counted from 0).
  void Record(std::uint64_t requestsBefore, std::uint8_t code) {
    entries[requestsBefore % kHistoryCycles].store(code, std::memory_order_relaxed);
  }
  // The entries of the last min(|requests|, kHistoryCycles) cycles, oldest first, into
  // |out|; returns their number.
  std::size_t Read(std::uint64_t requests, std::uint8_t (&out)[kHistoryCycles]) const;
  void CopyFrom(const CycleHistory& other);

  std::atomic<std::uint8_t> entries[kHistoryCycles] = {};
};

struct TargetState {
  explicit TargetState(std::size_t n) : buckets(new std::atomic<std::uint64_t>[n]()), bucketCount(n) {}
  TargetState(const TargetState&) = delete;             // Shared by reference only.
  TargetState& operator=(const TargetState&) = delete;

  std::atomic<std::uint64_t> requests{0};  // cycles that sent it a request
  std::atomic<std::uint64_t> replies{0};   // of those, cycles with its own reply in time
  // Of the requests, cycles that brought only replies that are not the target's own for
  // that cycle: a late answer to an earlier request, or another pinger's. Neither a reply
  // nor a round trip.
  std::atomic<std::uint64_t> late{0};
  std::atomic<std::uint64_t> rttSumNs{0};  // sum of the observed round trips
  // Observations per bucket (not cumulative); the last one is above every bound.
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets;
  const std::size_t bucketCount;
  NativeCounts native;  // the same round trips in the native histogram
  std::atomic<std::int64_t> lastRTTNs{-1};  // last cycle's round trip; -1: no reply
  // Counts a positive round trip in the histograms of |layout|. The group's thread.
  void observe(const Buckets& layout, std::int64_t rttNs);
  CycleHistory history;  // the last cycles' outcomes, for the map
};

// Why a packet that a cycle's sockets received was not counted as a reply; the "reason"
// label of echoround_dropped_packets_total.
enum DropReason { kNotTarget, kNotEchoReply, kDuplicate, kUnreadable, kLeftQueued, kDropReasons };
extern const char* const kDropReasonLabels[kDropReasons];

// The "error" label of a failed cycle: "permission", "socket", "read",
// "invalid_argument", "encode", or "other" for an error of no kind. A small fixed set,
// where the texts (which carry addresses and names) would make a series per text.
const char* errorKindLabel(ErrorKind kind);

// One group's figures that do not belong to a target; kept across snapshots. The atomics
// are written by the group's thread and read by scrapes without a lock.
class GroupStats {
 public:
  std::atomic<std::uint64_t> cycles{0};
  std::atomic<std::uint64_t> overruns{0};     // cycles that lasted longer than the interval
  std::atomic<std::int64_t> lastCycleNs{0};
  std::atomic<std::int64_t> lastSendNs{0};

  // The sums of the cycles' Pinger::Stats().
  std::atomic<std::uint64_t> writeErrors{0};
  std::atomic<std::uint64_t> kernelDrops{0};
  std::atomic<std::uint64_t> foreignReplies{0};           // CycleStats::ZeroRTT: late replies
  std::atomic<std::uint64_t> dropped[kDropReasons] = {};  // by DropReason

  // Counts a cycle with |error| ("" when none) of |kind|; returns the error text of
  // the cycle before.
  std::string recordCycle(const std::string& error, ErrorKind kind) EXCLUDES(mu_);
  void addStats(const CycleStats& s);
  // The last cycle's error text, "" when it succeeded.
  std::string lastError() const EXCLUDES(mu_);
  // Failed cycles by error kind (errorKindLabel()), in the order the kinds first failed.
  std::vector<std::pair<std::string, std::uint64_t>> failures() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::vector<std::pair<std::string, std::uint64_t>> failures_ GUARDED_BY(mu_);
  std::string lastError_ GUARDED_BY(mu_);
};

// A configured host name: how often looking it up failed, and the last failure.
class NameState {
 public:
  std::atomic<std::uint64_t> failures{0};

  // The last lookup's error, "" after a success.
  std::string error() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return lastError_;
  }
  // Sets the last lookup's error ("" for a success); returns the one before.
  std::string exchangeError(std::string error) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    lastError_.swap(error);
    return error;
  }

 private:
  mutable Mutex mu_;
  std::string lastError_ GUARDED_BY(mu_);
};

// A map block: one configured prefix (cells by offset), or the group's other hosts in
// rows.
struct Block {
  std::string title;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};


struct TargetInfo {
  std::string host;
  std::string ip;       // address text; "" for a name not resolved
  std::string labels;   // `group="g",host="h",ip="a"` and the group's own labels
  std::shared_ptr<TargetState> state;  // null when not resolved
  std::shared_ptr<NameState> name;     // names only
  std::string error;                   // why it is not resolved
  std::uint32_t block = 0;
  std::uint32_t pos = 0;
};

struct NameInfo {
  std::string host;
  std::string labels;  // `group="g",host="h"` and the group's own labels
  std::shared_ptr<NameState> state;
};

// A series that stands for many targets of a group (counters per prefix or per group, the
// group's histogram), kept across snapshots by its labels like a target's.
struct Aggregate {
  std::string labels;
  std::shared_ptr<TargetState> state;
};

struct GroupSnapshot {
  std::string name;
  std::string labels;  // `group="g"` and the group's own labels
  Millis interval{0};
  Millis timeout{0};
  std::int64_t packetSize = 0;
  std::vector<TargetInfo> targets;  // cells in block order
  HistogramSeries histogram = HistogramSeries::kTarget;
  CounterSeries counters = CounterSeries::kTarget;
  // counters other than per target: the series, and per target (with an address) the
  // index of its own in |targetAggregate|.
  std::vector<Aggregate> counterSeries;
  std::vector<std::uint32_t> targetAggregate;
  std::shared_ptr<TargetState> groupHistogram;  // histogram: group

  // The series of the requests and replies families, and of the round trips: per
  // target (state null for a target without an address: no series) or aggregated.
  std::size_t counterCount() const {
    return counters == CounterSeries::kTarget ? targets.size() : counterSeries.size();
  }
  std::pair<const std::string*, const TargetState*> counterAt(std::size_t i) const {
    if (counters == CounterSeries::kTarget) return {&targets[i].labels, targets[i].state.get()};
    return {&counterSeries[i].labels, counterSeries[i].state.get()};
  }
  std::size_t histogramCount() const {
    switch (histogram) {
      case HistogramSeries::kTarget: return targets.size();
      case HistogramSeries::kGroup: return 1;
      case HistogramSeries::kNone: break;
    }
    return 0;
  }
  std::pair<const std::string*, const TargetState*> histogramAt(std::size_t i) const {
    if (histogram == HistogramSeries::kTarget) return {&targets[i].labels, targets[i].state.get()};
    return {&labels, groupHistogram.get()};
  }
  std::vector<Block> blocks;
  std::vector<NameInfo> names;
  std::size_t pinged = 0;           // targets with an address
  std::shared_ptr<const Buckets> buckets;
  std::shared_ptr<GroupStats> stats;
  std::uint64_t version = 0;        // unique per snapshot of the process
};

// Process-wide figures that go with every scrape; the main thread's, handed to scrapes
// by copy.
struct ProcessStatus {
  bool lastReloadOk = true;
  double lastReloadSuccessSeconds = 0;  // Unix time of the last good (re)load
  std::optional<ProcessFigures> process;  // the process_* family; none: left out
};

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_STATE_H_
