// The receivers of a cycle: one thread per open socket that reads datagrams and offers
// them, in batches, to the cycle driver through the packet queue, until the driver sends
// it away or a read fails. Made, started and stopped by the cycle driver (Receivers);
// the receive loop runs on the receiver's own thread.
#ifndef ECHOROUND_RECEIVER_H_
#define ECHOROUND_RECEIVER_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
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
// The most targets of a cycle whose one socket the driver reads itself, and the
// datagrams it takes per read: their replies wait at the socket while it sends, far
// within the receive buffer that a socket has anyway, so no receiver thread is started
// (starting and ending one cost more CPU than the rest of such a cycle).
inline constexpr std::size_t kOwnReadTargets = 16;
inline constexpr std::size_t kOwnReadBatch = 16;

// The room of the driver's own reads: made by a Pinger's first cycle that reads its
// socket itself and kept by the Pinger for its later cycles (it runs one at a time), so
// that a small cycle neither allocates nor clears it. Each read overwrites what it
// takes, so the bytes are left uninitialised. The driver processes one batch at a time
// and hands it back before its next read: |batch| is that batch between reads and
// cycles, with the room its vectors have grown to (at most kOwnReadBatch datagrams).
struct OwnReadRoom {
  OwnReadRoom();
  std::unique_ptr<std::uint8_t[]> bytes;
  std::array<platform::RecvSlot, kOwnReadBatch> slots;
  std::unique_ptr<PacketBatch> batch;
};

// The receive loop of one socket, on a thread of its own. |running| is the receiver
// group: lowered by one when this receiver leaves. Each read that takes datagrams reads
// the clocks into |clock|.
void recvICMP(Pinger& p, platform::ICMPSocket* conn, PacketQueue& recv, context& recvCtx,
              std::atomic<int>& running, ClockLog& clock);

// The receivers of one cycle, with their packet queue and receive context. A cycle of a
// few targets with one socket has none of its own while Debug is off: the driver reads
// the socket itself, through Take() and TakeDrained(), where the receivers' batches
// would come from the queue.
class Receivers {
 public:
  // For the open sockets |conns| of a cycle (a list that outlives it) with |targets|
  // targets and clock log |clock|.
  Receivers(Pinger& p, std::span<platform::ICMPSocket* const> conns, std::size_t targets,
            ClockLog& clock);
  ~Receivers() { Stop(); }
  Receivers(const Receivers&) = delete;  // Its threads refer to it.
  Receivers& operator=(const Receivers&) = delete;

  void Start();
  // Raises stop and waits for every receiver to leave; a read under way ends at once.
  void Stop();
  // True when the driver reads the one socket itself.
  bool OwnRead() const { return ownRead_; }
  // With OwnRead(): reads until a batch of datagrams comes (kPacket, in |*out|), the
  // deadline passes or the cycle is stopped (kDeadline), or the read fails (kDone, with
  // the error in ctx(), as a receiver leaves it).
  PacketQueue::Event Take(platform::MonoTime deadline, std::unique_ptr<PacketBatch>* out);
  // With OwnRead(), after RequestDrain(): reads without waiting what the kernel holds;
  // kPacket with a batch, kDeadline once nothing is left or a datagram came after the end.
  PacketQueue::Event TakeDrained(std::unique_ptr<PacketBatch>* out);
  // Takes back a batch that the driver has processed, for a later read.
  void Recycle(std::unique_ptr<PacketBatch> b);
  // Asks every receiver to read what the kernel has received by the end of the window,
  // |endNs| on the wall clock and |endMono| on the monotonic one.
  void RequestDrain(std::int64_t endNs, std::int64_t endMono);
  int count() const { return static_cast<int>(threads_.size()); }
  PacketQueue& queue() { return queue_; }
  context& ctx() { return ctx_; }

 private:
  Pinger& p_;
  ClockLog& clock_;
  const std::span<platform::ICMPSocket* const> conns_;
  PacketQueue queue_;
  context ctx_;
  // The receiver group, lowered by each receiver as it leaves. The driver joins the
  // threads instead of waiting for it to reach zero: it is kept so that the trace line
  // "recvICMP(): wg.Done()" stands where the group is lowered.
  std::atomic<int> running_{0};
  std::vector<std::thread> threads_;
  bool stopped_ = false;
  const bool ownRead_;
  bool drained_ = false;
  OwnReadRoom* room_ = nullptr;  // the driver's own reads', its Pinger's

  // One read of the driver's own, up to |deadline|.
  Error readOwn(platform::MonoTime deadline, std::unique_ptr<PacketBatch>* out);
};

}  // namespace echoround::internal

#endif  // ECHOROUND_RECEIVER_H_
