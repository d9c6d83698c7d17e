// The record of one cycle as it runs: the echo numbers its replies must carry, the
// targets that await a reply, its counts and its error. The Pinger keeps one and lends it
// to each cycle's driver, which clears it at the cycle's start and end (so that its room
// serves the next cycle) and publishes it once, at the end (Err() and Stats() read what
// was published); the send step and reply processing fill it in on the driver's thread,
// so it needs no lock.
#ifndef ECHOROUND_CYCLE_RECORD_H_
#define ECHOROUND_CYCLE_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "echoround/address.h"
#include "echoround/clock_log.h"
#include "echoround/echo_numbers.h"
#include "echoround/echoround.h"

namespace echoround::internal {

// The identifier and sequence numbers of this cycle's requests, as its replies carry them.
// Every target's request has a sequence number of its own, derived from |seq| by a keyed
// hash of the target under the cycle's secret: a host that sees one target's request
// (and answers for others with forged sources) cannot tell what the others carried.
struct CycleEcho {
  std::uint16_t id = 0;   // the Pinger's, drawn by the send step
  std::uint16_t seq = 0;  // the Pinger's, drawn by the send step
  // The cycle's secret, taken by the send step; without one (|keyed| false), every
  // target's sequence number is |seq|.
  CycleSecret secret{};
  bool keyed = false;
  // Wall-clock start of the send step, in ns since the epoch: every request's send time
  // lies between it and the receive time of its reply. INT64_MIN: no lower bound.
  std::int64_t sendStartNs = INT64_MIN;
  // The same start on the monotonic clock, in ns.
  std::int64_t sendStartMono = INT64_MIN;
  // The cycle's clock offsets, which its clock reads note; none: the wall clock is taken
  // as it is.
  ClockLog* clock = nullptr;

  // The identifier that a reply read from a socket with |socketID| carries: a datagram
  // socket's own (the kernel puts it into every request written there, and hands the
  // socket only the replies that carry it), or |id| for a raw socket (-1).
  std::uint16_t ReplyID(int socketID) const {
    return socketID >= 0 ? static_cast<std::uint16_t>(socketID) : id;
  }
  // The sequence number of the request to the target with |key|, and of its reply (the
  // kernel keeps it on a datagram socket too).
  std::uint16_t SeqFor(const AddrKey& key) const {
    if (!keyed) return seq;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&key);
    static_assert(sizeof(AddrKey) == 20, "an AddrKey has no padding to hash");
    return static_cast<std::uint16_t>(seq ^ sipHash24(secret, std::span(bytes, sizeof key)));
  }
};

// Targets that await a reply in this cycle, by their index in the configuration's table.
class Pending {
 public:
  explicit Pending(std::size_t targets = 0) : state_(targets, kUnsent) {}

  // Makes it what Pending(targets) is, keeping its room.
  void Reset(std::size_t targets) {
    state_.assign(targets, kUnsent);
    foreign_.clear();
    waiting_ = 0;
  }

  void Add(std::size_t i) {
    state_[i] = kWaiting;
    ++waiting_;
  }
  // True while target |i| got a request and has not been reported.
  bool Has(std::size_t i) const { return i < state_.size() && state_[i] >= kWaiting; }
  std::size_t size() const { return waiting_; }
  // Takes |i| out; true when it was pending.
  bool Take(std::size_t i) {
    if (!Has(i)) return false;
    state_[i] = kDone;
    --waiting_;
    return true;
  }
  // True once target |i| was reported in this cycle.
  bool Reported(std::size_t i) const { return i < state_.size() && state_[i] == kDone; }
  // Target |i| got a reply that is not its own (another cycle's identifier or sequence
  // number, or too short for a send time): it stays pending. The first such reply's
  // |info| is kept, for a report at the window's end.
  void MarkForeign(std::size_t i, const ReplyInfo& info = {}) {
    if (i < state_.size() && state_[i] == kWaiting) {
      state_[i] = kForeign;
      foreign_.push_back({i, info});
    }
  }
  // A target that got only foreign replies, with what the first one said.
  struct Foreign {
    std::size_t target;
    ReplyInfo info;
  };
  // The targets still pending that got only foreign replies, in the order they got one.
  std::vector<Foreign> OnlyForeign() const {
    std::vector<Foreign> out;
    for (const Foreign& f : foreign_) {
      if (state_[f.target] == kForeign) out.push_back(f);
    }
    return out;
  }

 private:
  static constexpr std::uint8_t kUnsent = 0, kDone = 1, kWaiting = 2, kForeign = 3;
  std::vector<std::uint8_t> state_;
  std::vector<Foreign> foreign_;
  std::size_t waiting_ = 0;
};

// A target whose request has no transmit time from the kernel.
inline constexpr std::int64_t kNoSendTime = INT64_MIN;

// The clock read that stamped a request that was written: the send time in its data (ns
// since the epoch) and the monotonic time of that read (ns). Zero for none.
struct Stamp {
  Stamp() = default;
  explicit Stamp(const platform::ClockPair& read)
      : wallNs(read.wall.time_since_epoch().count()), monoNs(platform::monoNs(read.mono)) {}

  std::int64_t wallNs = 0;
  std::int64_t monoNs = 0;
};

struct CycleRecord {
  CycleEcho echo;
  Pending pending;
  // The kernel's transmit time of each target's request, ns since the epoch, by index
  // in the configuration's table, or kNoSendTime (then the request's data has its time).
  std::vector<std::int64_t> sendNs;
  // The stamp of each target's request as written, by index in the configuration's table.
  std::vector<Stamp> stamps;
  CycleStats counts;  // the send step's writes and every packet received
  Error err;          // the cycle's error: the send step's, or a failed read's

  // Makes it what a new record is. The per-target vectors keep their room, for a record
  // that serves cycle after cycle, unless |release|.
  void Clear(bool release) {
    if (release) {
      *this = CycleRecord();
      return;
    }
    echo = CycleEcho();
    pending.Reset(0);
    sendNs.clear();
    stamps.clear();
    counts = CycleStats();
    err = Error();
  }
};

// The most targets of a cycle whose record's room its Pinger keeps for the next cycle:
// a small cycle then allocates none of it, and a large one gives its room back.
inline constexpr std::size_t kKeptRecordTargets = 1024;

}  // namespace echoround::internal

#endif  // ECHOROUND_CYCLE_RECORD_H_
