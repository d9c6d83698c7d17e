// What the probers share with the scrapes and pages: the groups' figures.
//
// Each group's published state is an immutable GroupSnapshot, replaced as a whole when
// the group changes (reload, a name that resolves to a new address). Its targets live in
// a TargetTable: the address records the Pinger pings, and per target a few words of
// counters, written by the prober at the end of each cycle and read by scrapes without a
// lock. A table is laid out once and shared by every snapshot of the same layout, so that
// a change of labels alone keeps it; a change of the layout copies the counters of the
// targets that stay (same host and address) into the new table. Series that stand for
// many targets (counters per prefix or group, the group's histogram) are TargetStates of
// their own, kept across snapshots by their labels.
#ifndef ECHOROUND_EXPORTER_STATE_STATE_H_
#define ECHOROUND_EXPORTER_STATE_STATE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <echoround/echoround.h>

#include "exporter/base/mutex.h"
#include "exporter/config/config.h"
#include "exporter/state/native_histogram.h"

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
// target, where the exact figures are in Prometheus. The entry of the cycle that is the
// target's n-th request (n from 0) is at n % kHistoryCycles, so the request count is the
// ring's head; the entry is written before the count grows.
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
};

// The figures of a series that stands for many targets: a group's or a prefix's
// counters, or the group's histogram (with the buckets of its layout).
struct TargetState {
  explicit TargetState(std::size_t n) : buckets(new std::atomic<std::uint64_t>[n]()), bucketCount(n) {}
  TargetState(const TargetState&) = delete;             // Shared by reference only.
  TargetState& operator=(const TargetState&) = delete;

  std::atomic<std::uint64_t> requests{0};  // cycles that sent it a request
  std::atomic<std::uint64_t> replies{0};   // of those, cycles with its own reply in time
  std::atomic<std::uint64_t> late{0};      // of those, cycles with only late replies
  std::atomic<std::uint64_t> duplicates{0};  // further replies to its requests
  std::atomic<std::uint64_t> rttSumNs{0};  // sum of the observed round trips
  // Observations per bucket (not cumulative); the last one is above every bound.
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets;
  const std::size_t bucketCount;
  NativeCounts native;  // the same round trips in the native histogram
  // Counts a positive round trip in the histograms of |layout|. The prober's thread.
  void observe(const Buckets& layout, std::int64_t rttNs);
};

// A target's outcome of one cycle, as the prober records it.
enum class Outcome { kReply, kLate, kLost };

// Where the targets of one group are, in one layout.
struct TargetLayout {
  // The address record of each target, which the Pinger pings; an empty ip for a name
  // not resolved, which is not pinged.
  std::vector<IPAddress> records;
  std::vector<std::uint32_t> host;  // index into the snapshot's hosts
  std::vector<std::uint32_t> pos;   // cell within the host's block
};

// The targets of one group in one layout and their figures.
class TargetTable {
 public:
  // Counters per target, in this order.
  static constexpr std::size_t kRequests = 0;  // cycles that sent it a request
  static constexpr std::size_t kReplies = 1;   // of those, cycles with its own reply in time
  // Of the requests, cycles that brought only replies that are not the target's own for
  // that cycle: a late answer to an earlier request, or another pinger's. Neither a reply
  // nor a round trip.
  static constexpr std::size_t kLate = 2;
  static constexpr std::size_t kCounters = 3;

  // The targets of |layout| with round-trip histograms of |buckets| classic buckets
  // (bounds + 1) and a native one each, or none (0: the group's round trips go to
  // another series). Counters are 32 bits wide while no counter can pass 2^32 - 1,
  // which each does at most once a cycle: a table whose cycles come near that is
  // widened to 64 bits (Widened()). The histograms widen their counts on their own.
  TargetTable(std::shared_ptr<const TargetLayout> layout, std::size_t buckets, bool wide = false);
  TargetTable(const TargetTable&) = delete;  // Shared by reference only.
  TargetTable& operator=(const TargetTable&) = delete;

  const std::shared_ptr<const TargetLayout> layout;
  std::size_t size() const { return layout->records.size(); }
  std::size_t bucketCount() const { return buckets_; }
  bool wide() const { return wide_ != nullptr; }
  const IPAddress& record(std::size_t i) const { return layout->records[i]; }
  bool pinged(std::size_t i) const { return !layout->records[i].ip.empty(); }
  std::uint32_t host(std::size_t i) const { return layout->host[i]; }
  std::uint32_t pos(std::size_t i) const { return layout->pos[i]; }

  // Counter |k| of target |i|: acquire for kReplies and kLate, which a scrape reads
  // before the requests (see record()), relaxed for the others.
  std::uint64_t count(std::size_t i, std::size_t k) const;
  // Target |i|'s round trips (a table with buckets only): their sum, the classic
  // buckets (not cumulative; the last one is above every bound) into |classic|, which
  // has bucketCount() zeros, and with |native| the native histogram. A scrape, which
  // may read while the prober writes, holds a NativeReadGuard.
  void roundTrips(std::size_t i, std::uint64_t* sumNs, std::uint64_t* classic, NativeRead* native) const {
    roundTrips_.get()[i].read(sumNs, classic, buckets_, native);
  }
  // Target |i|'s round trips packed (packRoundTrips()) at the end of |out|; the same
  // reader's rule as roundTrips().
  void packRoundTrips(std::size_t i, std::vector<std::uint8_t>& out) const { roundTrips_.get()[i].pack(out); }
  // The history entries (CycleHistory codes) of target |i|'s last min(|requests|,
  // kHistoryCycles) cycles, oldest first, into |out|; returns their number. |requests|
  // is the target's request count as read before.
  std::size_t history(std::size_t i, std::uint64_t requests,
                      std::uint8_t (&out)[kHistoryCycles]) const;

  // The prober's side, one cycle at a time: the history entry, the request, then the
  // outcome, so that a scrape, which reads the other way round, never sees more replies
  // than requests (a map read between the first two may show this cycle's entry in the
  // place of the oldest). A reply's round trip goes into the target's histograms of
  // |histograms| when the table has them.
  void record(std::size_t i, Outcome outcome, std::int64_t rttNs, const Buckets& histograms);

  // Copies target |from| of |old| into target |to|: the counters, and with |histogram|
  // (the same histogram layout) the histograms too. The writer of |old| must have
  // stopped, and this table's must not have started.
  void carryFrom(const TargetTable& old, std::size_t from, std::size_t to, bool histogram);

  // A copy with 64-bit counters, of the same layout and figures (the histograms and
  // the duplicates are shared). The writer must have stopped.
  std::shared_ptr<TargetTable> Widened() const;

  // Further replies to target |i|'s requests after its own reply (duplicates), counted
  // apart from the counters above: most tables never see one, so their 64-bit counts
  // are made for the whole table at its first duplicate (8 bytes a target from then
  // on). Read by scrapes without a lock.
  bool anyDuplicates() const { return duplicates_.load(std::memory_order_acquire) != nullptr; }
  std::uint64_t duplicates(std::size_t i) const {
    const std::atomic<std::uint64_t>* d = duplicates_.load(std::memory_order_acquire);
    return d != nullptr ? d[i].load(std::memory_order_relaxed) : 0;
  }
  // The prober's side: adds |n| to target |i|'s duplicates.
  void addDuplicates(std::size_t i, std::uint64_t n);

 private:
  // The duplicates' counts, made at the first one: owned by |duplicateCounts_|, which
  // only the writer touches, and published to readers through |duplicates_|.
  std::atomic<std::uint64_t>* duplicateCounts();
  std::shared_ptr<std::atomic<std::uint64_t>[]> duplicateCounts_;
  std::atomic<std::atomic<std::uint64_t>*> duplicates_{nullptr};
  std::size_t buckets_;
  std::unique_ptr<std::atomic<std::uint32_t>[]> narrow_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> wide_;
  std::shared_ptr<TargetRoundTrips[]> roundTrips_;  // with buckets only
  // kHistoryCycles entries per target, a ring headed by its request count.
  std::unique_ptr<std::atomic<std::uint8_t>[]> history_;
};

// The TTL or hop limit of each target's last reply, for a group that shows them
// (reply_hop_limit): written by the prober at the end of a cycle, read by scrapes without
// a lock. Made for one table's targets, and shared by the snapshots that keep the table.
class HopLimits {
 public:
  static constexpr int kNone = -1;  // no reply yet

  explicit HopLimits(std::size_t targets)
      : size_(targets), values_(new std::atomic<std::int16_t>[targets]) {
    for (std::size_t i = 0; i < targets; ++i) values_[i].store(kNone, std::memory_order_relaxed);
  }
  HopLimits(const HopLimits&) = delete;  // Shared by reference only.
  HopLimits& operator=(const HopLimits&) = delete;

  std::size_t size() const { return size_; }
  int Get(std::size_t i) const { return values_[i].load(std::memory_order_relaxed); }
  void Set(std::size_t i, int hopLimit) {
    values_[i].store(static_cast<std::int16_t>(hopLimit), std::memory_order_relaxed);
  }

 private:
  const std::size_t size_;
  std::unique_ptr<std::atomic<std::int16_t>[]> values_;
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
  std::atomic<bool> lastCycleOk{false};       // the last cycle ran without error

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


// A configured host of a group, as its targets refer to it.
struct HostInfo {
  std::string text;                 // as configured; the "host" label
  bool prefix = false;              // a prefix: a block of its own, cells by offset
  std::uint32_t block = 0;
  std::shared_ptr<NameState> name;  // names only
  std::string error;                // a name without an address: why ("" while pending)
  // The host's own labels (a host entry's or a file_sd entry's) with the group's it does
  // not set, as label pairs; "" when it has none and the group's alone apply.
  std::string labels;
};

struct NameInfo {
  std::string host;
  std::string labels;  // `group="g",host="h"` and the group's own labels
  std::shared_ptr<NameState> state;
};

// A series that stands for many targets of a group (counters per prefix or per group, the
// group's histogram), kept across snapshots by its labels.
struct Aggregate {
  std::string labels;
  std::shared_ptr<TargetState> state;
};

struct GroupSnapshot {
  std::string name;
  std::string labels;   // `group="g"` and the group's own labels
  std::string extra;    // the group's own labels alone (`site="a"`), "" when none
  Millis interval{0};
  Millis timeout{0};
  std::int64_t packetSize = 0;
  std::vector<Block> blocks;
  std::vector<HostInfo> hosts;
  std::shared_ptr<const TargetTable> targets;  // cells in block order
  std::vector<NameInfo> names;
  std::size_t pinged = 0;           // targets with an address
  std::shared_ptr<const Buckets> buckets;
  std::shared_ptr<GroupStats> stats;
  std::uint64_t version = 0;        // unique per layout of the process

  HistogramSeries histogram = HistogramSeries::kTarget;
  CounterSeries counters = CounterSeries::kTarget;
  int counterPrefixLen = 0;  // counters per prefix: its length
  // Counters other than per target: the series, and per target (with an address) the
  // index of its own in |counterSeries|.
  std::vector<Aggregate> counterSeries;
  std::vector<std::uint32_t> targetAggregate;
  std::shared_ptr<TargetState> groupHistogram;  // histogram: group
  std::shared_ptr<HopLimits> hopLimits;         // reply_hop_limit: per target, else none

  std::size_t size() const { return targets ? targets->size() : 0; }
  const HostInfo& hostOf(std::size_t i) const { return hosts[targets->host(i)]; }
  // The address text of target |i|; "" for a name not resolved.
  std::string ip(std::size_t i) const;
  // Appends `group="g",host="h",ip="a"` and the group's (or the host's) labels of
  // target |i|.
  void appendLabels(std::string& out, std::size_t i) const;

  // The series of the requests, replies and late replies families: one per target (a
  // name without an address too, with ip="" and nothing counted), or the aggregates.
  std::size_t counterCount() const {
    return counters == CounterSeries::kTarget ? size() : counterSeries.size();
  }
  // The round trips' series: per target, the group's one, or none.
  std::size_t histogramCount() const {
    switch (histogram) {
      case HistogramSeries::kTarget: return size();
      case HistogramSeries::kGroup: return 1;
      case HistogramSeries::kNone: break;
    }
    return 0;
  }
  // The labels of counter series |i| and of histogram series |i|: a target's are made
  // in |scratch|, an aggregate's are kept.
  std::string_view counterLabels(std::size_t i, std::string& scratch) const;
  std::string_view histogramLabels(std::size_t i, std::string& scratch) const;
};

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_STATE_STATE_H_
