#include "echoround/packet_queue.h"

#include <algorithm>
#include <cstdint>

namespace echoround::internal {

void PacketBatch::Add(const platform::RecvSlot& slot, int socketID, std::int64_t readMono) {
  packets.push_back(packet{
      .from = slot.from,
      .rxNs = slot.rxNs,
      .readMono = readMono,
      .socketID = socketID,
      .offset = static_cast<std::uint32_t>(bytes.size()),
      .len = static_cast<std::uint32_t>(slot.n),
      .hopLimit = static_cast<std::int16_t>(slot.hopLimit),
      .length = static_cast<std::uint16_t>(std::min<std::size_t>(slot.length, UINT16_MAX)),
  });
  bytes.insert(bytes.end(), slot.buf, slot.buf + slot.n);
}

std::unique_ptr<PacketBatch> PacketQueue::NewBatch() {
  {
    platform::MutexLock lock(&mu_);
    if (!pool_.empty()) {
      std::unique_ptr<PacketBatch> b = std::move(pool_.back());
      pool_.pop_back();
      return b;
    }
  }
  return std::make_unique<PacketBatch>();
}

void PacketQueue::Recycle(std::unique_ptr<PacketBatch> b) {
  platform::MutexLock lock(&mu_);
  recycleLocked(std::move(b));
}

void PacketQueue::recycleLocked(std::unique_ptr<PacketBatch> b) {
  b->Clear();
  if (pool_.size() < kPoolSize) pool_.push_back(std::move(b));
}

bool PacketQueue::Offer(std::unique_ptr<PacketBatch> b, const Signal& stop) {
  const std::size_t n = b->packets.size();
  {
    platform::MutexLock lock(&mu_);
    // An empty queue admits a batch of any size, or one larger than the capacity would wait
    // forever. With capacity 100 and 60 queued, a batch of 50 waits.
    ++offering_;
    while (queued_ > 0 && queued_ + n > capacity_ && !stop.Raised()) cv_.Wait(&mu_);
    --offering_;
    if (queued_ > 0 && queued_ + n > capacity_) {  // stop was raised first
      refused_ += n;
      return false;
    }
    queued_ += n;
    // While the driver is busy (sending, say), reads join the batch that waits last, so
    // that many small reads do not each keep a batch of their own.
    PacketBatch* last = queue_.empty() ? nullptr : queue_.back().get();
    // Offsets count from the start of a batch's bytes, so merging shifts them: offset 28 joining a
    // batch of 56 bytes becomes 84.
    if (last != nullptr && last->packets.size() + n <= kMergedBatch) {
      const auto base = static_cast<std::uint32_t>(last->bytes.size());
      for (packet p : b->packets) {
        p.offset += base;
        last->packets.push_back(p);
      }
      last->bytes.insert(last->bytes.end(), b->bytes.begin(), b->bytes.end());
      recycleLocked(std::move(b));
    } else {
      queue_.push_back(std::move(b));
    }
  }
  control_.Wake().Notify();
  return true;
}

bool PacketQueue::pop(std::unique_ptr<PacketBatch>* out) {
  platform::MutexLock lock(&mu_);
  if (queue_.empty()) return false;
  *out = std::move(queue_.front());
  queue_.pop_front();
  queued_ -= (*out)->packets.size();
  // Waiting batches differ in size, so each waiter must test the room for itself.
  if (offering_ > 0) cv_.SignalAll();  // room for a receiver that waits
  return true;
}

template <class Ended>
PacketQueue::Event PacketQueue::takeUntil(platform::MonoTime deadline, const Signal& done,
                                          bool batchesFirst, Ended ended,
                                          std::unique_ptr<PacketBatch>* out) {
  // No spinning here: a spinning driver delays the kernel's delivery of the very reply
  // it waits for.
  platform::EventCount& wake = control_.Wake();
  for (;;) {
    const std::uint32_t ticket = wake.Prepare();
    if (done.Raised()) return Event::kDone;
    const bool over = ended() || platform::monoNow() >= deadline;
    if (over && !batchesFirst) return Event::kDeadline;
    if (pop(out)) return Event::kPacket;
    if (over) return Event::kDeadline;
    wake.Wait(ticket, deadline);
  }
}

PacketQueue::Event PacketQueue::Take(platform::MonoTime deadline, const Signal& done,
                                     std::unique_ptr<PacketBatch>* out) {
  return takeUntil(deadline, done, false, [this] { return control_.Stopped(); }, out);
}

void PacketQueue::RequestDrain(std::int64_t endNs, std::int64_t endMono) {
  drainEndMono_.store(endMono, std::memory_order_relaxed);
  drainEnd_.store(endNs, std::memory_order_release);
}

bool PacketQueue::AfterEnd(const packet& p) const {
  const std::int64_t endNs = drainEnd_.load(std::memory_order_acquire);
  if (endNs == kNoDrain || p.rxNs == platform::kNoRxTime) return false;
  if (clock_ == nullptr || !clock_->Stepped()) return p.rxNs > endNs;
  const std::int64_t endMono = drainEndMono_.load(std::memory_order_relaxed);
  return clock_->ReceiveMono(p.rxNs, INT64_MIN, p.readMono) > endMono;
}

void PacketQueue::ReportDrained() {
  drained_.fetch_add(1, std::memory_order_acq_rel);
  control_.Wake().Notify();
}

PacketQueue::Event PacketQueue::TakeDrained(platform::MonoTime deadline, int receivers,
                                            const Signal& done,
                                            std::unique_ptr<PacketBatch>* out) {
  // Whether all have drained is read before the queue: a receiver reports after it
  // queued what it read.
  return takeUntil(
      deadline, done, true, [this, receivers] { return drained_.load(std::memory_order_acquire) >= receivers; },
      out);
}

void PacketQueue::Wake() {
  // Taking the lock orders the wake-up after a waiter's look at the signals.
  { platform::MutexLock lock(&mu_); }
  cv_.SignalAll();
  control_.Wake().Notify();
}

std::size_t PacketQueue::Left() {
  platform::MutexLock lock(&mu_);
  return queued_ + refused_;
}

}  // namespace echoround::internal
