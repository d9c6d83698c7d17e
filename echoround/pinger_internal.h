// The inside of a Pinger: its guarded state, the per-cycle records, and the steps of a
// cycle. Used by the library's own files and its tests; not installed.
#ifndef ECHOROUND_PINGER_INTERNAL_H_
#define ECHOROUND_PINGER_INTERNAL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "echoround/echoround.h"
#include "echoround/platform/clock.h"
#include "echoround/platform/event_count.h"
#include "echoround/platform/icmp_socket.h"
#include "echoround/platform/mutex.h"
#include "echoround/platform/thread_annotations.h"

namespace echoround::internal {

inline constexpr std::size_t kRecvBufferSize = 512;
inline constexpr std::chrono::milliseconds kReadDeadline{100};
// Receive buffer asked for per target: room for its reply (the kernel counts some 1-2 KiB
// per queued datagram) while the receiver catches up.
inline constexpr std::size_t kReceiveBufferPerTarget = 2048;
// Writer threads of one send step, and the number of waiting tasks at which another
// one is started.
inline constexpr std::size_t kMaxWriters = 4;
static_assert(kMaxWriters < platform::kWriteLanes, "a lane per writer thread and the caller");
inline constexpr std::size_t kWriterBacklog = 32;

// Targets that await a reply in this cycle, keyed by address text.
using pendingMap = std::unordered_map<std::string, std::shared_ptr<const IPAddress>>;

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

// One datagram as read: the whole receive buffer and its source.
struct packet {
  std::vector<std::uint8_t> bytes;
  IPAddress addr;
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

// The hand-off of packets from the receivers to the cycle driver: first in, first out,
// with room for |capacity| packets. It also wakes the driver when a receiver raises the
// receive context's done, and the receivers when the driver raises its stop.
class PacketQueue {
 public:
  PacketQueue(std::size_t capacity, CycleControl& control)
      : capacity_(capacity == 0 ? 1 : capacity), control_(control) {}

  // Waits until there is room, then queues |p| and returns true; returns false, dropping
  // |p|, when |stop| is raised first.
  bool Offer(std::unique_ptr<packet> p, const Signal& stop) EXCLUDES(mu_);

  enum class Event { kPacket, kDone, kDeadline };
  // Waits for the first of: |done| raised, |deadline| passed or the cycle stopped, a
  // packet queued (in that order of preference when several are ready). The packet goes
  // to |out|.
  Event Take(platform::MonoTime deadline, const Signal& done, std::unique_ptr<packet>* out)
      EXCLUDES(mu_);

  // Wakes every waiter, so that it looks at the signals again. Call after raising one.
  void Wake() EXCLUDES(mu_);

 private:
  const std::size_t capacity_;
  CycleControl& control_;  // its wake-up is the driver's: Stop() notifies it too
  platform::Mutex mu_;
  platform::CondVar cv_;   // receivers that wait for room
  std::deque<std::unique_ptr<packet>> queue_ GUARDED_BY(mu_);
  std::size_t offering_ GUARDED_BY(mu_) = 0;  // receivers waiting for room
};

// The state of a Pinger that its user does not touch.
struct PingerState {
  // Guards the members below, the contexts' errors and the trace switch. Not
  // re-entrant. No socket call, wait or callback runs while it is held.
  platform::Mutex mu;
  std::int64_t id GUARDED_BY(mu) = 0;   // echo identifier of the current send step
  std::int64_t seq GUARDED_BY(mu) = 0;  // echo sequence number of the current send step
  std::unordered_map<std::string, std::shared_ptr<const IPAddress>> addrs GUARDED_BY(mu);
  bool hasIPv4 GUARDED_BY(mu) = false;  // a target with a 4-byte form was added
  bool hasIPv6 GUARDED_BY(mu) = false;  // a 16-byte target without one was added
  std::shared_ptr<context> ctx GUARDED_BY(mu);  // the latest cycle's context

  const std::string network = "ip";  // raw ICMP sockets
  const std::string source;           // local address of the IPv4 socket; empty: any
  const std::string source6;          // the same for the IPv6 socket

  // Where the cycle's sockets come from; tests put a fake in place.
  platform::Net* net = &platform::systemNet();
  // Whether a Run() is in progress, and Stop()'s request to end it.
  CycleControl control;
};

// Draws a uniform integer 0 <= n < 65535 from the process-wide generator.
std::int64_t drawEchoNumber();

// The send step: one echo request per target whose family has a socket. Returns the
// targets that got one, and the error of a failed encoding.
std::pair<pendingMap, Error> sendICMP(Pinger& p, platform::ICMPSocket* conn4,
                                      platform::ICMPSocket* conn6);

// Opens the socket for |network|; on failure stores the error in the pinger context,
// raises its done and returns null.
std::unique_ptr<platform::ICMPSocket> listen(Pinger& p, const std::string& network,
                                             const std::string& address);

// The cycle driver: the whole cycle; its outcome is left in the pinger context.
void run(Pinger& p);

// The receive loop of one socket, on a thread of its own. |running| is the receiver
// group: lowered by one when this receiver leaves.
void recvICMP(Pinger& p, platform::ICMPSocket* conn, PacketQueue& recv, context& recvCtx,
              std::atomic<int>& running);

// Processes one received packet on the driver's thread: reports the first echo reply of
// a pending target through OnRecv and takes it out of |pending|.
void procRecv(Pinger& p, const packet& pkt, pendingMap& pending);

// Writes a trace line when Debug is on; takes mu for its own duration either way.
void debugln(Pinger& p, std::string_view text);
void debugln(Pinger& p, std::string_view text, const Error& err);

// Writes one line "YYYY/MM/DD HH:MM:SS <text>[ <detail>]\n" to standard error with a
// single write, under the process-wide logger's own lock.
void logLine(std::string_view text, std::string_view detail);

}  // namespace echoround::internal

#endif  // ECHOROUND_PINGER_INTERNAL_H_
