#include "echoround/receiver.h"

#include <array>
#include <span>
#include <utility>

#include "echoround/pinger_internal.h"
#include "echoround/platform/clock.h"
#include "echoround/platform/mutex.h"
#include "echoround/trace.h"

namespace echoround::internal {
namespace {

// Room for a reply per target, so that the receivers keep draining the sockets while
// the send step runs.
std::size_t queueCapacity(std::size_t targets) { return targets + kRecvBatch; }

// How a receiver leaves its loop.
enum class Leaving {
  kStopped,  // the driver raised stop
  kFailed,   // its read failed, and it raised the receive context's done
};

// The last step of a receiver: lowers the receiver group and writes its trace line. After
// stop the group is lowered first; after a failed read the line comes first, so that it
// precedes the driver's lines for the end of the cycle.
void leave(Pinger& p, std::atomic<int>& running, Leaving how) {
  if (how == Leaving::kStopped) {
    debugln(p, Trace::kRecvStop);
    running.fetch_sub(1);
    debugln(p, Trace::kRecvLeave);
  } else {
    debugln(p, Trace::kRecvLeave);
    running.fetch_sub(1);
  }
}

// Room for the receive buffers of |slots|, kRecvBufferSize bytes each, uninitialised:
// a read writes the bytes it hands over.
std::unique_ptr<std::uint8_t[]> newBuffers(std::span<platform::RecvSlot> slots) {
  return std::make_unique_for_overwrite<std::uint8_t[]>(slots.size() * kRecvBufferSize);
}

// Points each of |slots| at its buffer of kRecvBufferSize bytes in |buffers|.
void layOutSlots(std::span<platform::RecvSlot> slots, std::uint8_t* buffers) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    slots[i].buf = buffers + i * kRecvBufferSize;
    slots[i].cap = kRecvBufferSize;
  }
}

// One read of up to |n| datagrams of |conn| into |slots|, waiting until |deadline|, with
// its trace lines; |*filled| is how many came.
Error readTraced(Pinger& p, platform::ICMPSocket* conn, platform::MonoTime deadline,
                 platform::RecvSlot* slots, std::size_t n, std::size_t* filled) {
  conn->SetReadDeadline(deadline);
  debugln(p, Trace::kRecvReadStart);
  *filled = 0;
  const Error readErr = conn->Read(slots, n, filled);
  debugln(p, Trace::kRecvReadEnd);
  return readErr;
}

// Puts the |filled| datagrams of |slots| that one read of |conn| took into the cleared
// batch |b|, with the monotonic clock read right after the read (the kernel stamped them
// before).
std::unique_ptr<PacketBatch> batchOf(std::unique_ptr<PacketBatch> b, ClockLog& clock, platform::ICMPSocket* conn,
                                     const platform::RecvSlot* slots, std::size_t filled) {
  const std::int64_t readMono = platform::monoNs(clock.Now().mono);
  for (std::size_t i = 0; i < filled; ++i) b->Add(slots[i], conn->Identifier(), readMono);
  return b;
}

// A read of |conn| that failed with |readErr|: the cycle's read error (of two failed
// reads, the first one counts), traced, and |ctx| told that the reads are done.
void readFailed(Pinger& p, platform::ICMPSocket* conn, const Error& readErr, context& ctx) {
  const Error err(ErrorKind::kRead, "read " + conn->Network() + " " + conn->LocalAddr() + ": " + readErr.Text(),
                  readErr.Errno());
  debugln(p, Trace::kRecvOpError, err);
  {
    platform::MutexLock lock(&stateOf(p).mu);
    if (!ctx.err) ctx.err = err;
  }
  debugln(p, Trace::kRecvDone);
  ctx.done.Raise();
}

}  // namespace

void recvICMP(Pinger& p, platform::ICMPSocket* conn, PacketQueue& recv, context& recvCtx,
              std::atomic<int>& running, ClockLog& clock) {
  debugln(p, Trace::kRecvStart);
  // The receive buffers of this receiver, reused by every read; a packet keeps a copy of
  // the bytes it carried.
  std::array<platform::RecvSlot, kRecvBatch> slots;
  const std::unique_ptr<std::uint8_t[]> buffers = newBuffers(slots);
  layOutSlots(slots, buffers.get());
  bool drainReported = false;
  for (;;) {
    if (recvCtx.stop.Raised()) return leave(p, running, Leaving::kStopped);
    // At the end of the window: read what the kernel holds without waiting, until
    // nothing is left or a datagram came after the end. A socket whose reads the driver
    // can end (for the stop and the end of the window) needs no deadline of its own:
    // an idle receiver then sleeps until a datagram comes. With Debug on it keeps the
    // deadline of a socket that cannot be woken, so that a trace has the same passes
    // (and read timeouts) on every system.
    const bool debug = p.Debug.load(std::memory_order_relaxed);
    const bool draining = !drainReported && recv.DrainRequested();
    const platform::MonoTime now = platform::monoNow();
    const platform::MonoTime deadline = draining                      ? now
                                        : conn->Wakeable() && !debug ? platform::MonoTime::max()
                                                                     : platform::monoAfter(now, kReadDeadline);
    std::size_t filled = 0;
    const Error readErr = readTraced(p, conn, deadline, slots.data(), debug ? 1 : kRecvBatch, &filled);
    if (!readErr && filled == 0) {  // nothing came before the deadline, or woken
      debugln(p, Trace::kRecvTimeout);
      if (draining) {
        drainReported = true;
        recv.ReportDrained();
      }
      continue;
    }
    if (readErr) {
      readFailed(p, conn, readErr, recvCtx);
      recv.Wake();
      return leave(p, running, Leaving::kFailed);
    }
    std::unique_ptr<PacketBatch> b = batchOf(recv.NewBatch(), clock, conn, slots.data(), filled);
    bool late = false;
    for (const packet& pkt : b->packets) late = late || recv.AfterEnd(pkt);
    debugln(p, Trace::kRecvOffer);
    if (!recv.Offer(std::move(b), recvCtx.stop)) return leave(p, running, Leaving::kStopped);
    if (draining && late) {
      drainReported = true;
      recv.ReportDrained();
    }
  }
}

OwnReadRoom::OwnReadRoom() : bytes(newBuffers(slots)) { layOutSlots(slots, bytes.get()); }

Receivers::Receivers(Pinger& p, std::span<platform::ICMPSocket* const> conns, std::size_t targets,
                     ClockLog& clock)
    : p_(p), clock_(clock), conns_(conns),
      queue_(queueCapacity(targets), stateOf(p).control, &clock),
      ownRead_(conns_.size() == 1 && targets <= kOwnReadTargets &&
               !p.Debug.load(std::memory_order_relaxed)) {
  for (platform::ICMPSocket* conn : conns_) conn->SetReceiveBuffer(targets * kReceiveBufferPerTarget);
}

void Receivers::Start() {
  if (ownRead_) {
    std::unique_ptr<OwnReadRoom>& room = stateOf(p_).ownRead;
    if (!room) room = std::make_unique<OwnReadRoom>();
    room_ = room.get();
    running_.fetch_add(1);
    debugln(p_, Trace::kRecvStart);
    stateOf(p_).control.SetReader(conns_.front());
    return;
  }
  for (platform::ICMPSocket* conn : conns_) {
    conn->EnableWakeUps();
    running_.fetch_add(1);
    try {
      threads_.emplace_back([this, conn] { recvICMP(p_, conn, queue_, ctx_, running_, clock_); });
    } catch (...) {
      running_.fetch_sub(1);
      throw;
    }
  }
}

void Receivers::Stop() {
  if (stopped_) return;
  stopped_ = true;
  debugln(p_, Trace::kRunStopRecv);
  ctx_.stop.Raise();
  if (ownRead_) {
    stateOf(p_).control.SetReader(nullptr);
    if (running_.load() > 0) leave(p_, running_, Leaving::kStopped);
    debugln(p_, Trace::kRunWaitRecv);
    return;
  }
  queue_.Wake();
  for (platform::ICMPSocket* conn : conns_) conn->Interrupt();
  debugln(p_, Trace::kRunWaitRecv);
  for (auto& t : threads_) t.join();
  threads_.clear();
}

Error Receivers::readOwn(platform::MonoTime deadline, std::unique_ptr<PacketBatch>* out) {
  platform::ICMPSocket* conn = conns_.front();
  std::size_t filled = 0;
  platform::RecvSlot* slots = room_->slots.data();
  if (Error readErr = readTraced(p_, conn, deadline, slots, kOwnReadBatch, &filled)) return readErr;
  if (filled == 0) {
    debugln(p_, Trace::kRecvTimeout);
    return Error();
  }
  std::unique_ptr<PacketBatch> b = std::move(room_->batch);
  if (!b) b = std::make_unique<PacketBatch>();
  *out = batchOf(std::move(b), clock_, conn, slots, filled);
  debugln(p_, Trace::kRecvOffer);
  return Error();
}

PacketQueue::Event Receivers::Take(platform::MonoTime deadline, std::unique_ptr<PacketBatch>* out) {
  CycleControl& control = stateOf(p_).control;
  for (;;) {
    if (control.Stopped() || platform::monoNow() >= deadline) return PacketQueue::Event::kDeadline;
    if (Error readErr = readOwn(deadline, out)) {
      readFailed(p_, conns_.front(), readErr, ctx_);
      leave(p_, running_, Leaving::kFailed);
      return PacketQueue::Event::kDone;
    }
    if (*out) return PacketQueue::Event::kPacket;
    // A read that waited until the deadline and found nothing leaves nothing received
    // by the end of the window to read.
    if (!control.Stopped() && platform::monoNow() >= deadline) {
      drained_ = true;
      return PacketQueue::Event::kDeadline;
    }
  }
}

PacketQueue::Event Receivers::TakeDrained(std::unique_ptr<PacketBatch>* out) {
  if (drained_ || ctx_.done.Raised()) return PacketQueue::Event::kDeadline;
  // A read failing now is not reported.
  if (readOwn(platform::monoNow(), out) || !*out) {
    drained_ = true;
    return PacketQueue::Event::kDeadline;
  }
  for (const packet& pkt : (*out)->packets) drained_ = drained_ || queue_.AfterEnd(pkt);
  return PacketQueue::Event::kPacket;
}

void Receivers::Recycle(std::unique_ptr<PacketBatch> b) {
  if (!ownRead_) return queue_.Recycle(std::move(b));
  b->Clear();
  room_->batch = std::move(b);
}

void Receivers::RequestDrain(std::int64_t endNs, std::int64_t endMono) {
  queue_.RequestDrain(endNs, endMono);
  if (ownRead_) return;
  for (platform::ICMPSocket* conn : conns_) conn->Wake();
}

}  // namespace echoround::internal
