// The receivers of a cycle: one thread per open socket that reads datagrams and offers
// them, in batches, to the cycle driver through the packet queue, until the driver sends
// it away or a read fails. Made, started and stopped by the cycle driver (Receivers);
// the receive loop runs on the receiver's own thread.
#ifndef ECHOROUND_RECEIVER_H_
#define ECHOROUND_RECEIVER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "echoround/clock_log.h"
#include "echoround/cycle_control.h"
#include "echoround/echoround.h"
#include "echoround/packet_queue.h"
#include "echoround/platform/icmp_socket.h"

namespace echoround::internal {

inline constexpr std::size_t kRecvBufferSize = 512;
inline constexpr std::chrono::milliseconds kReadDeadline{100};
// Datagrams taken by one read while Debug is off (with Debug on, one, so that every
// packet has its own trace lines).
inline constexpr std::size_t kRecvBatch = 64;
// Receive buffer asked for per target: room for its reply (the kernel counts some 1-2 KiB
// per queued datagram) while the receiver catches up.
inline constexpr std::size_t kReceiveBufferPerTarget = 2048;

// The receive loop of one socket, on a thread of its own. |running| is the receiver
// group: lowered by one when this receiver leaves. Each read that takes datagrams reads
// the clocks into |clock|.
void recvICMP(Pinger& p, platform::ICMPSocket* conn, PacketQueue& recv, context& recvCtx,
              std::atomic<int>& running, ClockLog& clock);

// The receivers of one cycle, with their packet queue and receive context.
class Receivers {
 public:
  // For the open sockets |conns| of a cycle with |targets| targets and clock log |clock|.
  Receivers(Pinger& p, std::vector<platform::ICMPSocket*> conns, std::size_t targets,
            ClockLog& clock);
  ~Receivers() { Stop(); }
  Receivers(const Receivers&) = delete;  // Its threads refer to it.
  Receivers& operator=(const Receivers&) = delete;

  void Start();
  // Raises stop and waits for every receiver to leave; a read under way ends at once.
  void Stop();
  // Asks every receiver to read what the kernel has received by the end of the window,
  // |endNs| on the wall clock and |endMono| on the monotonic one.
  void RequestDrain(std::int64_t endNs, std::int64_t endMono);
  int count() const { return static_cast<int>(threads_.size()); }
  PacketQueue& queue() { return queue_; }
  context& ctx() { return *ctx_; }

 private:
  Pinger& p_;
  ClockLog& clock_;
  const std::vector<platform::ICMPSocket*> conns_;
  PacketQueue queue_;
  std::shared_ptr<context> ctx_;
  // The receiver group, lowered by each receiver as it leaves. The driver joins the
  // threads instead of waiting for it to reach zero: it is kept so that the trace line
  // "recvICMP(): wg.Done()" stands where the group is lowered.
  std::atomic<int> running_{0};
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace echoround::internal

#endif  // ECHOROUND_RECEIVER_H_
