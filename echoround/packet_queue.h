// The hand-off of received datagrams from a cycle's receivers to its driver: the packet
// records, the batches of one read, and the queue between them with its pool of batches.
// Made by the cycle's Receivers; receivers offer, the driver takes. The queue also wakes
// the driver for the receive context's done and for Stop(), and the receivers for its stop.
#ifndef ECHOROUND_PACKET_QUEUE_H_
#define ECHOROUND_PACKET_QUEUE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "echoround/address.h"
#include "echoround/clock_log.h"
#include "echoround/cycle_control.h"
#include "echoround/platform/clock.h"
#include "echoround/platform/icmp_socket.h"
#include "echoround/platform/mutex.h"
#include "echoround/platform/thread_annotations.h"

namespace echoround::internal {

// One datagram as read: where its bytes are in its batch, its source, the kernel's
// receive time (platform::kNoRxTime when the kernel gave none), the monotonic time (ns)
// right after the read that took it, the echo identifier of the socket it was read from
// (-1 for a raw socket, whose requests carry the Pinger's), and, from a socket that
// gives them, its TTL or hop limit (-1: none) and the whole length of its ICMP message
// (else the bytes kept). The last two fill what would be padding.
struct packet {
  AddrKey from;
  std::int64_t rxNs = platform::kNoRxTime;
  std::int64_t readMono = 0;
  std::int32_t socketID = -1;
  std::uint32_t offset = 0;
  std::uint32_t len = 0;
  std::int16_t hopLimit = -1;
  std::uint16_t length = 0;  // an ICMP message has at most 65535 bytes
};

// The datagrams of one read, keeping only the bytes each carried.
struct PacketBatch {
  std::vector<packet> packets;
  std::vector<std::uint8_t> bytes;

  // Adds the datagram of |slot|, read from a socket whose Identifier() is |socketID| by a
  // read that returned at |readMono|.
  void Add(const platform::RecvSlot& slot, int socketID = -1, std::int64_t readMono = 0);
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
  // |clock|, when given, is the cycle's: a packet's receive stamp is then compared with
  // the end of the window on the monotonic clock where the wall clock stepped.
  PacketQueue(std::size_t capacity, CycleControl& control, const ClockLog* clock = nullptr)
      : capacity_(capacity == 0 ? 1 : capacity), control_(control), clock_(clock) {}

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
  // what the kernel has received by |endNs| (wall clock) and |endMono| (monotonic, ns),
  // then takes batches until each of |receivers| has done so: kPacket with a batch,
  // kDeadline when all have (and the queue is empty) or |deadline| passed, kDone when
  // |done| was raised.
  void RequestDrain(std::int64_t endNs, std::int64_t endMono);
  bool DrainRequested() const { return drainEnd_.load(std::memory_order_acquire) != kNoDrain; }
  // True when the kernel received |p| after that end: by its receive stamp against the
  // wall clock, or against the monotonic clock once the wall clock stepped in the cycle.
  // False before the end was set, and for a packet without a receive stamp.
  bool AfterEnd(const packet& p) const;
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
  // The wait of Take and TakeDrained: kDone once |done| is raised; kDeadline once
  // |ended()| or |deadline| has passed (with |batchesFirst| only when no batch is
  // queued either); kPacket with a batch.
  template <class Ended>
  Event takeUntil(platform::MonoTime deadline, const Signal& done, bool batchesFirst, Ended ended,
                  std::unique_ptr<PacketBatch>* out) EXCLUDES(mu_);
  // Keeps |b|, emptied, for a later NewBatch while the pool has room.
  void recycleLocked(std::unique_ptr<PacketBatch> b) REQUIRES(mu_);

  const std::size_t capacity_;
  CycleControl& control_;  // its wake-up is the driver's: Stop() notifies it too
  const ClockLog* clock_;
  std::atomic<std::int64_t> drainEnd_{kNoDrain};
  std::atomic<std::int64_t> drainEndMono_{0};  // set before drainEnd_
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

#endif  // ECHOROUND_PACKET_QUEUE_H_
