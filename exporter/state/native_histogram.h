// Native (sparse, exponential) histograms of round trips, as Prometheus keeps them.
//
// With the schema s the bucket factor is 2^(2^-s): bucket i holds the values in
// (factor^(i-1), factor^i], so schema 3 has 8 buckets per doubling (factor 1.0905),
// schema 0 one (factor 2), schema -2 one per 16-fold. Values up to the zero threshold go
// to the zero bucket. Only the buckets that a target's round trips reach take memory.
#ifndef ECHOROUND_EXPORTER_STATE_NATIVE_HISTOGRAM_H_
#define ECHOROUND_EXPORTER_STATE_NATIVE_HISTOGRAM_H_

#include <atomic>
#include <cstdint>
#include <vector>

namespace echoround::exporter {

// A schema and zero threshold: which bucket a round trip falls into.
class NativeLayout {
 public:
  NativeLayout(int schema, double zeroThresholdSeconds);
  int schema() const { return schema_; }
  double zeroThreshold() const { return zeroThreshold_; }
  bool operator==(const NativeLayout& o) const {
    return schema_ == o.schema_ && zeroThreshold_ == o.zeroThreshold_;
  }

  // The bucket index of a value above the zero threshold.
  int keyOf(double seconds) const;
  // Whether a round trip of |ns| nanoseconds goes to the zero bucket.
  bool isZero(std::int64_t ns) const { return ns <= zeroThresholdNs_; }

 private:
  int schema_;
  double zeroThreshold_;
  std::int64_t zeroThresholdNs_;
  std::vector<double> fractions_;  // schema > 0: the bounds within [0.5, 1), increasing
};

// What a scrape copies out of a NativeCounts.
struct NativeRead {
  std::uint64_t zero = 0;
  int first = 0;                      // the key of counts[0]
  std::vector<std::uint64_t> counts;  // per key from |first|, empty ones included

  void clear() {  // none counted; the counts' room is kept
    zero = 0;
    first = 0;
    counts.clear();
  }
};

// Round trips packed into bytes, as a scrape keeps them: a byte that says whether any
// round trip was seen; after one that saw any, as varints (7 bits a byte, the low ones
// first), the sum in nanoseconds, the first classic bucket and the number of them, the
// first native key (zigzag) and the number of them, then the counts of the zero bucket,
// of those classic buckets and of those native keys. A count takes a byte until 128,
// where the tables take 4 or 8.
void packRoundTrips(std::vector<std::uint8_t>& out, std::uint64_t sumNs, std::uint32_t classicFirst,
                    const std::uint64_t* classic, std::uint32_t classicLen, const NativeRead& native);
// Reads the packed round trips at |at|: the sum into |sumNs|, the counts of classic
// buckets 0 to |buckets| - 1 into |classic| (those not reached are left as they are), and
// the native histogram into |native| (none: not read). Returns where the next one starts.
const std::uint8_t* unpackRoundTrips(const std::uint8_t* at, std::uint64_t* sumNs, std::uint64_t* classic,
                                     std::size_t buckets, NativeRead* native);

// Counts that readers hold pointers into: neither copied nor moved.
class PinnedCounts {
 public:
  PinnedCounts(const PinnedCounts&) = delete;
  PinnedCounts& operator=(const PinnedCounts&) = delete;

 protected:
  PinnedCounts() = default;
  ~PinnedCounts() = default;
};

// The counts of one histogram: one writer at a time (the prober recording a cycle), any
// number of readers, no lock. The zero bucket and the buckets live in one window of
// consecutive keys, which is replaced by a larger copy when a value falls outside it; a
// histogram that nothing reached yet costs its pointer alone. Readers that may run
// while a writer writes hold a NativeReadGuard: an outgrown window is freed only once
// no guard is held (reclaimNativeWindows()).
class NativeCounts : PinnedCounts {
 public:
  ~NativeCounts();  // no reader and no writer any more

  void observeZero();     // the writer only
  void observe(int key);  // the writer only
  void read(NativeRead& out) const;
  // The counts of |other| into this one, which has none yet: no writer on either, and
  // no reader on this one.
  void copyFrom(const NativeCounts& other);

 private:
  struct Window;
  // A window for |key| (or, with |zeroOnly|, for the zero bucket alone) that holds the
  // current one's counts; it becomes the current one.
  Window* grow(int key, bool zeroOnly);
  friend void reclaimNativeWindows();
  std::atomic<Window*> window_{nullptr};
};

// The round trips of one target: their sum, and the counts of its classic buckets and
// of its native histogram (zero bucket and keys), only the runs of buckets that its
// round trips reached, in one block that is replaced by a larger copy when one falls
// outside. The counts are 32 bits wide until one would pass 2^32 - 1; the block is then
// copied with 64-bit ones. A stable target's round trips reach a few buckets: some 64
// bytes where every bucket would take 8 each. One writer at a time, readers as for
// NativeCounts (a NativeReadGuard while a writer may write).
class TargetRoundTrips : PinnedCounts {
 public:
  ~TargetRoundTrips();  // no reader and no writer any more

  // A round trip of |ns| nanoseconds, in classic bucket |bucket| and in the zero bucket
  // (|zero|) or at native key |key|. The writer only.
  void observe(std::int64_t ns, std::uint32_t bucket, bool zero, int key);
  // The sum in nanoseconds, the counts of classic buckets 0 to |buckets| - 1 into
  // |classic| (those not reached: 0) and the native histogram into |native| (none: not
  // read).
  void read(std::uint64_t* sumNs, std::uint64_t* classic, std::size_t buckets, NativeRead* native) const;
  // Appends the round trips packed (packRoundTrips()) to |out|, a reader as for read().
  void pack(std::vector<std::uint8_t>& out) const;
  // The counts of |other| into this one, which has none yet: no writer on either, and
  // no reader on this one.
  void copyFrom(const TargetRoundTrips& other);

 private:
  struct Block;
  Block* grow(std::uint32_t bucket, bool zero, int key, bool wide);
  std::atomic<Block*> block_{nullptr};
};

// Held by a reader of NativeCounts that a writer may change meanwhile (a scrape).
class NativeReadGuard {
 public:
  NativeReadGuard();
  ~NativeReadGuard();
  NativeReadGuard(const NativeReadGuard&) = delete;
  NativeReadGuard& operator=(const NativeReadGuard&) = delete;
};

// Frees the windows that histograms outgrew, unless a NativeReadGuard is held. Writers
// call it after they recorded a cycle.
void reclaimNativeWindows();

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_STATE_NATIVE_HISTOGRAM_H_
