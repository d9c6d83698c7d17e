// The inside of a Pinger: its guarded state, the per-cycle records, and the steps of a
// cycle. Used by the library's own files and its tests; not installed.
#ifndef ECHOROUND_PINGER_INTERNAL_H_
#define ECHOROUND_PINGER_INTERNAL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "echoround/address.h"
#include "echoround/echoround.h"
#include "echoround/platform/clock.h"
#include "echoround/platform/event_count.h"
#include "echoround/platform/icmp_socket.h"
#include "echoround/platform/mutex.h"
#include "echoround/platform/thread_annotations.h"

namespace echoround::internal {

inline constexpr std::size_t kRecvBufferSize = 512;
inline constexpr std::chrono::milliseconds kReadDeadline{100};
// Datagrams taken by one read while Debug is off (with Debug on, one, so that every
// packet has its own trace lines).
inline constexpr std::size_t kRecvBatch = 64;
// Requests handed to a writer at a time, and written by one system call. Each request
// is stamped right before its system call, so the later ones of a batch would carry the
// time the earlier ones took (on loopback the kernel answers each within the call):
// one per call keeps the round trip true, at the price of a system call per request.
inline constexpr std::size_t kWriteTask = 16;
inline constexpr std::size_t kSendBatch = 1;
static_assert(kWriteTask % kSendBatch == 0);
// Receive buffer asked for per target: room for its reply (the kernel counts some 1-2 KiB
// per queued datagram) while the receiver catches up.
inline constexpr std::size_t kReceiveBufferPerTarget = 2048;
// Writer threads of one send step, and the requests waiting for a writer per thread
// that is started: below that backlog the calling thread writes them sooner than a
// thread would start.
inline constexpr std::size_t kMaxWriters = 7;
static_assert(kMaxWriters < platform::kWriteLanes, "a lane per writer thread and the caller");
inline constexpr std::size_t kWriterBacklog = 256;

// The target set: targets keyed by AddrKey in a flat open-addressing table. Read-only
// while a cycle runs, which holds it through a shared reference; AddIPAddr copies it
// first when a cycle still holds it.
class TargetTable {
 public:
  static constexpr std::size_t kNone = SIZE_MAX;
  struct Target {
    AddrKey key;
    std::shared_ptr<const IPAddress> addr;
  };

  // Adds the target, or replaces the record of the one with the same key.
  void Put(const AddrKey& key, std::shared_ptr<const IPAddress> addr);
  // The index of the target with |key|, or kNone.
  std::size_t Find(const AddrKey& key) const;
  const std::vector<Target>& targets() const { return targets_; }
  std::size_t size() const { return targets_.size(); }

 private:
  void rehash(std::size_t slots);
  std::vector<Target> targets_;
  std::vector<std::uint32_t> slots_;  // index + 1 into targets_; 0 for an empty slot
};

// Whether a cycle runs and whether Stop() asked it to end, in one word, and the wake-up
// of the cycle's driver. Stop() only touches these atomics, so it takes no lock and may
// be called from any thread at any time while the Pinger exists.
class CycleControl {
 public:
  // At the start of Run(): false when another cycle runs.
  bool Begin() {
    std::uint32_t idle = 0;
    return word_.compare_exchange_strong(idle, kRunning, std::memory_order_acq_rel);
  }
  // At the end of Run(): a Stop() that comes later does nothing to the next cycle.
  void End() { word_.store(0, std::memory_order_release); }
  // Marks the running cycle stopped and wakes its driver; nothing when no cycle runs.
  void Stop() {
    std::uint32_t w = word_.load(std::memory_order_acquire);
    while (w & kRunning) {
      if (word_.compare_exchange_weak(w, w | kStopped, std::memory_order_acq_rel)) {
        wake_.Notify();
        return;
      }
    }
  }
  bool Stopped() const { return (word_.load(std::memory_order_acquire) & kStopped) != 0; }
  // The driver sleeps on this while it waits for packets.
  platform::EventCount& Wake() { return wake_; }

 private:
  static constexpr std::uint32_t kRunning = 1;
  static constexpr std::uint32_t kStopped = 2;
  std::atomic<std::uint32_t> word_{0};
  platform::EventCount wake_;
};

// A one-shot broadcast: raised at most once, never lowered. Threads that wait for one
// wait through the PacketQueue that watches it (see PacketQueue::Wake).
class Signal {
 public:
  // True for the call that raised it.
  bool Raise() { return !raised_.exchange(true, std::memory_order_acq_rel); }
  bool Raised() const { return raised_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> raised_{false};
};

struct context {
  Signal stop;  // tells the tasks that watch this context to leave
  Signal done;  // the work this context stands for has ended
  Error err;    // the error that ended it; written and read only under the Pinger's mu
};

std::shared_ptr<context> newContext();

// One datagram as read: where its bytes are in its batch, its source, and the kernel's
// receive time (platform::kNoRxTime when the kernel gave none).
struct packet {
  AddrKey from;
  std::int64_t rxNs = platform::kNoRxTime;
  std::uint32_t offset = 0;
  std::uint32_t len = 0;
};

// The datagrams of one read, keeping only the bytes each carried.
struct PacketBatch {
  std::vector<packet> packets;
  std::vector<std::uint8_t> bytes;

  void Add(const platform::RecvSlot& slot);
  std::span<const std::uint8_t> BytesOf(const packet& p) const {
    return std::span<const std::uint8_t>(bytes).subspan(p.offset, p.len);
  }
  void Clear() {
    packets.clear();
    bytes.clear();
  }
};

// The hand-off of packet batches from the receivers to the cycle driver: first in, first
// out, with room for |capacity| packets. It also wakes the driver when a receiver raises
// the receive context's done or Stop() is called, and the receivers when the driver
// raises its stop. Batches that the driver is done with go back to a pool for the
// receivers' next reads.
class PacketQueue {
 public:
  PacketQueue(std::size_t capacity, CycleControl& control)
      : capacity_(capacity == 0 ? 1 : capacity), control_(control) {}

  // A cleared batch, from the pool when one is there.
  std::unique_ptr<PacketBatch> NewBatch() EXCLUDES(mu_);
  void Recycle(std::unique_ptr<PacketBatch> b) EXCLUDES(mu_);

  // Waits until there is room, then queues |b| and returns true; returns false, dropping
  // |b|, when |stop| is raised first.
  bool Offer(std::unique_ptr<PacketBatch> b, const Signal& stop) EXCLUDES(mu_);

  enum class Event { kPacket, kDone, kDeadline };
  // Waits for the first of: |done| raised, |deadline| passed or the cycle stopped, a
  // batch queued (in that order of preference when several are ready). The batch goes
  // to |out|.
  Event Take(platform::MonoTime deadline, const Signal& done,
             std::unique_ptr<PacketBatch>* out) EXCLUDES(mu_);

  // The end of the wait window. The driver asks the receivers to read, without waiting,
  // what the kernel has received by |endNs| (wall clock), then takes batches until each
  // of |receivers| has done so: kPacket with a batch, kDeadline when all have (and the
  // queue is empty) or |deadline| passed, kDone when |done| was raised.
  void RequestDrain(std::int64_t endNs);
  bool DrainRequested() const { return drainEnd_.load(std::memory_order_acquire) != kNoDrain; }
  std::int64_t DrainEnd() const { return drainEnd_.load(std::memory_order_acquire); }
  void ReportDrained();
  Event TakeDrained(platform::MonoTime deadline, int receivers, const Signal& done,
                    std::unique_ptr<PacketBatch>* out) EXCLUDES(mu_);

  // Wakes every waiter, so that it looks at the signals again. Call after raising one.
  void Wake() EXCLUDES(mu_);

  // The packets queued but not taken, and those of batches refused because stop was
  // raised first.
  std::size_t Left() EXCLUDES(mu_);

 private:
  static constexpr std::int64_t kNoDrain = INT64_MIN;
  static constexpr std::size_t kPoolSize = 64;
  static constexpr std::size_t kMergedBatch = 4096;  // packets
  bool pop(std::unique_ptr<PacketBatch>* out) EXCLUDES(mu_);
  // Keeps |b|, emptied, for a later NewBatch while the pool has room.
  void recycleLocked(std::unique_ptr<PacketBatch> b) REQUIRES(mu_);

  const std::size_t capacity_;
  CycleControl& control_;  // its wake-up is the driver's: Stop() notifies it too
  std::atomic<std::int64_t> drainEnd_{kNoDrain};
  std::atomic<int> drained_{0};
  platform::Mutex mu_;
  platform::CondVar cv_;   // receivers that wait for room
  std::deque<std::unique_ptr<PacketBatch>> queue_ GUARDED_BY(mu_);
  std::size_t queued_ GUARDED_BY(mu_) = 0;    // packets in queue_
  std::size_t offering_ GUARDED_BY(mu_) = 0;  // receivers waiting for room
  std::size_t refused_ GUARDED_BY(mu_) = 0;   // packets of offers that stop cut short
  std::vector<std::unique_ptr<PacketBatch>> pool_ GUARDED_BY(mu_);
};

}  // namespace echoround::internal

namespace echoround {

// The state of a Pinger that its user does not touch.
struct Pinger::State {
  // Guards the members below, the contexts' errors and the trace switch. Not
  // re-entrant. No socket call, wait or callback runs while it is held.
  platform::Mutex mu;
  std::int64_t id GUARDED_BY(mu) = 0;   // echo identifier of the current send step
  std::int64_t seq GUARDED_BY(mu) = 0;  // echo sequence number of the current send step
  std::shared_ptr<internal::TargetTable> addrs GUARDED_BY(mu) =
      std::make_shared<internal::TargetTable>();
  // Targets that can have no key, kept by address text: of no family, or scoped with a
  // zone that names no interface. They get no request.
  std::map<std::string, std::shared_ptr<const IPAddress>> unkeyed GUARDED_BY(mu);
  bool hasIPv4 GUARDED_BY(mu) = false;  // a target with a 4-byte form was added
  bool hasIPv6 GUARDED_BY(mu) = false;  // a 16-byte target without one was added
  std::shared_ptr<internal::context> ctx GUARDED_BY(mu);  // the latest cycle's context

  const std::string network = "ip";  // ICMP sockets; Pinger::Sockets says which kind

  // Where the cycle's sockets come from; tests put a fake in place.
  platform::Net* net = &platform::systemNet();
  // Whether a Run() is in progress, and Stop()'s request to end it.
  internal::CycleControl control;
  // The latest cycle's counts, for Stats().
  CycleStats stats GUARDED_BY(mu);
};

// Gives the library's own files and its tests the state of a Pinger.
class PingerAccess {
 public:
  using State = Pinger::State;
  static State& of(Pinger& p) { return *p.state; }
};

}  // namespace echoround

namespace echoround::internal {

using PingerState = PingerAccess::State;
inline PingerState& stateOf(Pinger& p) { return PingerAccess::of(p); }

// What a cycle reads of its Pinger, taken once at its start (the echo numbers once the
// send step has drawn them), so that neither the send step nor reply processing takes
// the Pinger's lock per target or packet.
struct Snapshot {
  std::uint16_t id = 0;
  std::uint16_t seq = 0;
  std::shared_ptr<const TargetTable> targets;
  std::function<void(const IPAddress&, Duration)> onRecv;
  std::function<void(const std::shared_ptr<const IPAddress>&, Duration)> onRecvTarget;
  std::function<void()> onIdle;
  std::size_t size = 8;  // echo data length
  bool has4 = false;
  bool has6 = false;
  // The echo identifiers that the kernel puts into the requests of the cycle's datagram
  // sockets, per family, and that their replies carry instead of |id|; -1 for a raw socket.
  int kernelID4 = -1;
  int kernelID6 = -1;
};
Snapshot takeSnapshot(Pinger& p);

// Targets that await a reply in this cycle, by their index in the snapshot's table.
class Pending {
 public:
  explicit Pending(std::size_t targets = 0) : state_(targets, kUnsent) {}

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
  // Target |i| got a reply that is not its own (another cycle's identifier or sequence
  // number, or too short for a send time): it stays pending.
  void MarkForeign(std::size_t i) {
    if (i < state_.size() && state_[i] == kWaiting) {
      state_[i] = kForeign;
      foreign_.push_back(static_cast<std::uint32_t>(i));
    }
  }
  // The targets still pending that got only foreign replies, in the order they got one.
  std::vector<std::size_t> OnlyForeign() const {
    std::vector<std::size_t> out;
    for (std::uint32_t i : foreign_) {
      if (state_[i] == kForeign) out.push_back(i);
    }
    return out;
  }

  // The cycle's counts so far: the send step's writes, and every packet processed.
  CycleStats& Counts() { return counts_; }

 private:
  CycleStats counts_;
  static constexpr std::uint8_t kUnsent = 0, kDone = 1, kWaiting = 2, kForeign = 3;
  std::vector<std::uint8_t> state_;
  std::vector<std::uint32_t> foreign_;
  std::size_t waiting_ = 0;
};

// What a callback threw, carried out of the cycle to Run()'s caller.
struct CallbackException {
  std::exception_ptr thrown;
};

// Calls a callback of the user's; what it throws leaves as a CallbackException.
template <class F>
void callBack(F&& f) {
  try {
    f();
  } catch (...) {
    throw CallbackException{std::current_exception()};
  }
}

// Echo identifiers and sequence numbers are drawn uniformly from 0 to kEchoNumbers - 1.
inline constexpr std::int64_t kEchoNumbers = 65535;

// Draws an echo identifier or sequence number from |engine|.
template <class Engine>
std::int64_t drawEchoNumberFrom(Engine& engine) {
  return std::uniform_int_distribution<std::int64_t>(0, kEchoNumbers - 1)(engine);
}

// Draws from the process-wide generator.
std::int64_t drawEchoNumber();

// The send step: draws the cycle's echo numbers into |snap| and sends one echo request
// to every target whose family has a socket. Returns the targets that got one, and the
// error of a request that cannot be encoded.
std::pair<Pending, Error> sendICMP(Pinger& p, Snapshot& snap, platform::ICMPSocket* conn4,
                                   platform::ICMPSocket* conn6);

// Opens the IPv4 socket (the IPv6 one when |ipv6|) of the Pinger's socket kind with
// |options|; gives it, or the "listen" error.
std::pair<std::unique_ptr<platform::ICMPSocket>, Error> listen(Pinger& p, bool ipv6,
                                                               const platform::ListenOptions& options);

// The cycle driver: the whole cycle. Gives the cycle's error (also stored in the pinger
// context) and the exception a callback threw, if any.
std::pair<Error, std::exception_ptr> run(Pinger& p);

// The receive loop of one socket, on a thread of its own. |running| is the receiver
// group: lowered by one when this receiver leaves.
void recvICMP(Pinger& p, platform::ICMPSocket* conn, PacketQueue& recv, context& recvCtx,
              std::atomic<int>& running);

// Processes one received packet on the driver's thread: reports the first echo reply of
// a pending target through OnRecv and takes it out of |pending|. |bytes| is what the
// datagram carried (behind the IPv4 header). An exception of OnRecv passes through.
void procRecv(const Snapshot& snap, const packet& pkt, std::span<const std::uint8_t> bytes,
              Pending& pending);

// Writes a trace line when Debug is on. With Debug off it costs one atomic read.
// The trace texts given at the trace points, and the line that logLine() builds of them,
// are a fixed output format that users' scripts read: keep them exactly.
void debugln(Pinger& p, std::string_view text);
void debugln(Pinger& p, std::string_view text, const Error& err);

// Writes one line "YYYY/MM/DD HH:MM:SS <text>[ <detail>]\n" to standard error with a
// single write, under the process-wide logger's own lock.
void logLine(std::string_view text, std::string_view detail);

}  // namespace echoround::internal

#endif  // ECHOROUND_PINGER_INTERNAL_H_
