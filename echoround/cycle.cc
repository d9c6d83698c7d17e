#include <algorithm>
#include <exception>
#include <thread>

#include "echoround/address.h"
#include "echoround/echo.h"
#include "echoround/echoround.h"
#include "echoround/pinger_internal.h"
#include "echoround/platform/datagram_socket.h"

namespace echoround {
namespace internal {

void PacketBatch::Add(const platform::RecvSlot& slot) {
  packet p;
  p.from = slot.from;
  p.rxNs = slot.rxNs;
  p.offset = static_cast<std::uint32_t>(bytes.size());
  p.len = static_cast<std::uint32_t>(slot.n);
  bytes.insert(bytes.end(), slot.buf, slot.buf + slot.n);
  packets.push_back(p);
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
  if (offering_ > 0) cv_.SignalAll();  // room for a receiver that waits
  return true;
}

PacketQueue::Event PacketQueue::Take(platform::MonoTime deadline, const Signal& done,
                                     std::unique_ptr<PacketBatch>* out) {
  // No spinning here: a spinning driver delays the kernel's delivery of the very reply
  // it waits for.
  platform::EventCount& wake = control_.Wake();
  for (;;) {
    const std::uint32_t ticket = wake.Prepare();
    if (done.Raised()) return Event::kDone;
    if (control_.Stopped() || platform::monoNow() >= deadline) return Event::kDeadline;
    if (pop(out)) return Event::kPacket;
    wake.Wait(ticket, deadline);
  }
}

void PacketQueue::RequestDrain(std::int64_t endNs) {
  drainEnd_.store(endNs, std::memory_order_release);
}

void PacketQueue::ReportDrained() {
  drained_.fetch_add(1, std::memory_order_acq_rel);
  control_.Wake().Notify();
}

PacketQueue::Event PacketQueue::TakeDrained(platform::MonoTime deadline, int receivers,
                                            const Signal& done,
                                            std::unique_ptr<PacketBatch>* out) {
  platform::EventCount& wake = control_.Wake();
  for (;;) {
    const std::uint32_t ticket = wake.Prepare();
    if (done.Raised()) return Event::kDone;
    const bool allDrained = drained_.load(std::memory_order_acquire) >= receivers;
    if (pop(out)) return Event::kPacket;
    if (allDrained || platform::monoNow() >= deadline) return Event::kDeadline;
    wake.Wait(ticket, deadline);
  }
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

std::pair<std::unique_ptr<platform::ICMPSocket>, Error> listen(Pinger& p, bool ipv6,
                                                               const platform::ListenOptions& options) {
  PingerState& s = stateOf(p);
  std::unique_ptr<platform::ICMPSocket> socket;
  std::string network;
  const Error listenErr =
      platform::listenKind(*s.net, ipv6, p.Sockets, options, &socket, &network);
  if (!listenErr) return {std::move(socket), Error()};
  const Error err(listenErr.Kind(),
                  "listen " + network + " " + options.address + ": " + listenErr.Text(),
                  listenErr.Errno());
  std::shared_ptr<context> ctx;
  {
    platform::MutexLock lock(&s.mu);
    ctx = s.ctx;
    ctx->err = err;
  }
  debugln(p, "Run(): close(p.ctx.done)");
  ctx->done.Raise();
  return {nullptr, err};
}

void recvICMP(Pinger& p, platform::ICMPSocket* conn, PacketQueue& recv, context& recvCtx,
              std::atomic<int>& running) {
  PingerState& s = stateOf(p);
  debugln(p, "recvICMP(): Start");
  // The receive buffers of this receiver, reused by every read; a packet keeps a copy of
  // the bytes it carried.
  std::vector<std::uint8_t> buffers(kRecvBatch * kRecvBufferSize);
  std::array<platform::RecvSlot, kRecvBatch> slots;
  for (std::size_t i = 0; i < kRecvBatch; ++i) {
    slots[i].buf = buffers.data() + i * kRecvBufferSize;
    slots[i].cap = kRecvBufferSize;
  }
  bool drainReported = false;
  for (;;) {
    if (recvCtx.stop.Raised()) {
      debugln(p, "recvICMP(): <-ctx.stop");
      running.fetch_sub(1);
      debugln(p, "recvICMP(): wg.Done()");
      return;
    }
    // At the end of the window: read what the kernel holds without waiting, until
    // nothing is left or a datagram came after the end. A socket whose reads the driver
    // can end (for the stop and the end of the window) needs no deadline of its own:
    // an idle receiver then sleeps until a datagram comes.
    const bool draining = !drainReported && recv.DrainRequested();
    const platform::MonoTime now = platform::monoNow();
    conn->SetReadDeadline(draining          ? now
                          : conn->Wakeable() ? platform::MonoTime::max()
                                             : platform::monoAfter(now, kReadDeadline));
    const std::size_t batch = p.Debug.load(std::memory_order_relaxed) ? 1 : kRecvBatch;
    debugln(p, "recvICMP(): ReadFrom Start");
    std::size_t filled = 0;
    const Error readErr = conn->Read(slots.data(), batch, &filled);
    debugln(p, "recvICMP(): ReadFrom End");
    if (!readErr && filled == 0) {  // nothing came before the deadline, or woken
      debugln(p, "recvICMP(): Read Timeout");
      if (draining) {
        drainReported = true;
        recv.ReportDrained();
      }
      continue;
    }
    if (readErr) {
      const Error err(ErrorKind::kRead,
                      "read " + conn->Network() + " " + conn->LocalAddr() + ": " + readErr.Text(),
                      readErr.Errno());
      debugln(p, "recvICMP(): OpError happen", err);
      {
        platform::MutexLock lock(&s.mu);
        if (!recvCtx.err) recvCtx.err = err;  // of two failed reads, the first one counts
      }
      debugln(p, "recvICMP(): close(ctx.done)");
      recvCtx.done.Raise();
      recv.Wake();
      debugln(p, "recvICMP(): wg.Done()");
      running.fetch_sub(1);
      return;
    }
    std::unique_ptr<PacketBatch> b = recv.NewBatch();
    bool late = false;
    for (std::size_t i = 0; i < filled; ++i) {
      b->Add(slots[i]);
      late = late || (slots[i].rxNs != platform::kNoRxTime && slots[i].rxNs > recv.DrainEnd());
    }
    debugln(p, "recvICMP(): p.recv <- packet");
    if (!recv.Offer(std::move(b), recvCtx.stop)) {
      debugln(p, "recvICMP(): <-ctx.stop");
      running.fetch_sub(1);
      debugln(p, "recvICMP(): wg.Done()");
      return;
    }
    if (draining && late) {
      drainReported = true;
      recv.ReportDrained();
    }
  }
}

namespace {

// Reports target |i| of the snapshot's table: to OnRecv with its address as the socket
// gives a source, then to OnRecvTarget with the record that was added.
void report(const Snapshot& snap, std::size_t i, Duration rtt) {
  const TargetTable::Target& target = snap.targets->targets()[i];
  if (snap.onRecv) {
    const IPAddress addr = addressOf(target.key);
    callBack([&] { snap.onRecv(addr, rtt); });
  }
  if (snap.onRecvTarget) callBack([&] { snap.onRecvTarget(target.addr, rtt); });
}

}  // namespace

void procRecv(const Snapshot& snap, const packet& pkt, std::span<const std::uint8_t> bytes,
              Pending& pending) {
  CycleStats& counts = pending.Counts();
  const std::size_t target = snap.targets->Find(pkt.from);
  if (target == TargetTable::kNone) {
    ++counts.NotTarget;
    return;
  }
  const bool v4 = pkt.from.isIPv4();
  const std::span<const std::uint8_t> msg = v4 ? ipv4Payload(bytes) : bytes;
  const std::optional<EchoReply> reply = parseEchoReply(msg, v4 ? kProtocolICMP : kProtocolICMPv6);
  if (!reply) {
    // Type, code and checksum make an ICMP message; an echo reply also needs its
    // identifier and sequence number.
    const bool replyType = !msg.empty() && msg[0] == (v4 ? kEchoReplyV4 : kEchoReplyV6);
    ++(msg.size() >= kICMPHeaderSize && !replyType ? counts.NotEchoReply : counts.Unreadable);
    return;
  }
  if (!pending.Has(target)) {
    ++counts.Duplicate;
    return;
  }
  // A reply with another cycle's identifier or sequence number (another pinger's, or a
  // late one), or too short to hold a send time, does not end the wait for the target's
  // own reply. It counts as a second reply unless the target is reported with it when
  // the window ends. A datagram socket's replies carry the kernel's identifier.
  const int kernelID = v4 ? snap.kernelID4 : snap.kernelID6;
  const std::uint16_t id = kernelID >= 0 ? static_cast<std::uint16_t>(kernelID) : snap.id;
  if (reply->id != id || reply->seq != snap.seq || reply->data.size() < kSendTimeSize) {
    pending.MarkForeign(target);
    ++counts.Duplicate;
    return;
  }
  // The round trip ends when the kernel received the reply, where it says so.
  const platform::WallTime received = pkt.rxNs != platform::kNoRxTime
                                          ? platform::WallTime(Duration(pkt.rxNs))
                                          : platform::wallNow();
  const Duration rtt = rttBetween(received, bytesToTime(reply->data));
  pending.Take(target);
  ++counts.Reported;
  report(snap, target, rtt);
}

namespace {

// Room for a reply per target, so that the receivers keep draining the sockets while
// the send step runs.
std::size_t queueCapacity(std::size_t targets) { return targets + kRecvBatch; }

// The sockets of one cycle.
struct Sockets {
  std::unique_ptr<platform::ICMPSocket> conn4, conn6;
  std::vector<platform::ICMPSocket*> open() const {
    std::vector<platform::ICMPSocket*> v;
    for (auto* c : {conn4.get(), conn6.get()}) {
      if (c != nullptr) v.push_back(c);
    }
    return v;
  }
  // The IPv6 socket first, then the IPv4 socket; errors of closing are ignored.
  void Close() {
    if (conn6) conn6->Close();
    if (conn4) conn4->Close();
  }
};

// The settings of a socket bound to |source|.
platform::ListenOptions listenOptions(const Pinger& p, const std::string& source) {
  return platform::ListenOptions{source, p.Interface, p.TTL, p.TrafficClass, p.Mark};
}

// Opens the sockets that the targets' families need; on failure gives the opening's
// error, with every socket closed.
Error openSockets(Pinger& p, Snapshot& snap, Sockets* out) {
  Error err;
  if (snap.has4) std::tie(out->conn4, err) = listen(p, false, listenOptions(p, p.Source));
  if (!err && snap.has6) std::tie(out->conn6, err) = listen(p, true, listenOptions(p, p.Source6));
  if (err) {
    out->Close();
    return err;
  }
  snap.kernelID4 = out->conn4 ? out->conn4->Identifier() : -1;
  snap.kernelID6 = out->conn6 ? out->conn6->Identifier() : -1;
  return err;
}

class Receivers {
 public:
  Receivers(Pinger& p, const Sockets& sockets, std::size_t targets)
      : p_(p), conns_(sockets.open()), queue_(queueCapacity(targets), stateOf(p).control),
        ctx_(newContext()) {
    for (platform::ICMPSocket* conn : conns_) conn->SetReceiveBuffer(targets * kReceiveBufferPerTarget);
  }
  ~Receivers() { Stop(); }
  Receivers(const Receivers&) = delete;
  Receivers& operator=(const Receivers&) = delete;

  void Start() {
    for (platform::ICMPSocket* conn : conns_) {
      running_.fetch_add(1);
      try {
        threads_.emplace_back([this, conn] { recvICMP(p_, conn, queue_, *ctx_, running_); });
      } catch (...) {
        running_.fetch_sub(1);
        throw;
      }
    }
  }
  // Raises stop and waits for every receiver to leave; a read under way ends at once.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    debugln(p_, "Run(): close(recvCtx.stop)");
    ctx_->stop.Raise();
    queue_.Wake();
    for (platform::ICMPSocket* conn : conns_) conn->Interrupt();
    debugln(p_, "Run(): wait recvICMP()");
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // Asks every receiver to read what the kernel has received by |endNs|.
  void RequestDrain(std::int64_t endNs) {
    queue_.RequestDrain(endNs);
    for (platform::ICMPSocket* conn : conns_) conn->Wake();
  }
  int count() const { return static_cast<int>(threads_.size()); }
  PacketQueue& queue() { return queue_; }
  context& ctx() { return *ctx_; }

 private:
  Pinger& p_;
  const std::vector<platform::ICMPSocket*> conns_;
  PacketQueue queue_;
  std::shared_ptr<context> ctx_;
  std::atomic<int> running_{0};
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// The wait window, on the driver's thread: replies are processed until the window ends
// (its deadline or Stop()) or a read fails.
class Window {
 public:
  Window(Pinger& p, const Snapshot& snap, Pending& pending, Receivers& receivers)
      : p_(p), snap_(snap), pending_(pending), receivers_(receivers) {}

  // Gives the error of a failed read, or none when the window ended.
  Error Await(platform::MonoTime deadline) {
    PacketQueue& queue = receivers_.queue();
    for (;;) {
      std::unique_ptr<PacketBatch> b;
      const PacketQueue::Event ev = queue.Take(deadline, receivers_.ctx().done, &b);
      if (ev == PacketQueue::Event::kDone) {
        debugln(p_, "Run(): <-recvCtx.done");
        platform::MutexLock lock(&stateOf(p_).mu);
        return receivers_.ctx().err;
      }
      if (ev == PacketQueue::Event::kDeadline) break;
      process(*b, platform::kNoRxTime);
      queue.Recycle(std::move(b));
    }
    end(deadline);
    return Error();
  }

 private:
  // At the end of the window: what the kernel received by then is still processed, and
  // a target that got nothing but foreign replies is reported with a round trip of 0.
  void end(platform::MonoTime deadline) {
    const platform::MonoTime now = platform::monoNow();
    platform::WallTime endWall = platform::wallNow();
    if (!stateOf(p_).control.Stopped() && now > deadline) endWall -= now - deadline;
    const std::int64_t endNs = endWall.time_since_epoch().count();
    receivers_.RequestDrain(endNs);
    PacketQueue& queue = receivers_.queue();
    const platform::MonoTime drainDeadline = platform::monoAfter(now, kReadDeadline);
    for (;;) {
      std::unique_ptr<PacketBatch> b;
      const PacketQueue::Event ev =
          queue.TakeDrained(drainDeadline, receivers_.count(), receivers_.ctx().done, &b);
      if (ev != PacketQueue::Event::kPacket) break;  // a read failing now is not reported
      process(*b, endNs);
      queue.Recycle(std::move(b));
    }
    CycleStats& counts = pending_.Counts();
    for (std::size_t i : pending_.OnlyForeign()) {
      pending_.Take(i);
      // Its first foreign reply, counted as a second one so far, is the one reported.
      --counts.Duplicate;
      ++counts.Reported;
      ++counts.ZeroRTT;
      report(snap_, i, Duration::zero());
    }
    if (snap_.onIdle) callBack(snap_.onIdle);
  }

  // Processes the packets of |b|; with |endNs| set, only those the kernel received by
  // then (or that carry no receive time).
  void process(const PacketBatch& b, std::int64_t endNs) {
    for (const packet& pkt : b.packets) {
      if (endNs != platform::kNoRxTime && pkt.rxNs != platform::kNoRxTime && pkt.rxNs > endNs) {
        ++pending_.Counts().LeftQueued;  // came after the window
        continue;
      }
      debugln(p_, "Run(): <-recv");
      procRecv(snap_, pkt, b.BytesOf(pkt), pending_);
    }
  }

  Pinger& p_;
  const Snapshot& snap_;
  Pending& pending_;
  Receivers& receivers_;
};

// What the end of a cycle adds to its counts: the packets the receivers had read but
// the driver did not take, and what was still queued at the sockets or dropped there.
void countLeftovers(Receivers& receivers, const Sockets& sockets, CycleStats* counts) {
  counts->LeftQueued += static_cast<std::int64_t>(receivers.queue().Left());
  for (platform::ICMPSocket* conn : sockets.open()) {
    const platform::QueueCounts q = conn->Drain();
    counts->LeftQueued += q.queued;
    counts->KernelDrops += q.kernelDrops;
  }
}

// Stores the cycle's error in the pinger context, with its counts, and raises its done.
void storeOutcome(Pinger& p, const std::shared_ptr<context>& ctx, const Error& err,
                  const CycleStats& counts) {
  {
    platform::MutexLock lock(&stateOf(p).mu);
    ctx->err = err;
    stateOf(p).stats = counts;
  }
  debugln(p, "Run(): close(p.ctx.done)");
  ctx->done.Raise();
}

}  // namespace

std::pair<Error, std::exception_ptr> run(Pinger& p) {
  PingerState& s = stateOf(p);
  debugln(p, "Run(): Start");
  std::shared_ptr<context> ctx;
  {
    platform::MutexLock lock(&s.mu);
    ctx = s.ctx;
  }
  Snapshot snap = takeSnapshot(p);
  Sockets sockets;
  if (Error err = openSockets(p, snap, &sockets)) return {err, nullptr};

  Error err;
  std::exception_ptr thrown;
  Pending pending;
  {
    Receivers receivers(p, sockets, snap.targets->size());
    debugln(p, "Run(): call recvICMP()");
    try {
      receivers.Start();
      debugln(p, "Run(): call sendICMP()");
      std::tie(pending, err) = sendICMP(p, snap, sockets.conn4.get(), sockets.conn6.get());
      // The wait window counts from the end of the send step.
      const platform::MonoTime deadline = platform::monoAfter(platform::monoNow(), p.MaxRTT);
      Window window(p, snap, pending, receivers);
      if (Error readErr = window.Await(deadline)) err = readErr;
    } catch (const CallbackException& e) {
      // A callback's exception goes on to Run()'s caller once the cycle has ended; the
      // cycle's error stays as it was.
      thrown = e.thrown;
    } catch (const std::exception& e) {
      // The library's own (no memory, no thread): an error, never an exception.
      err = Error(std::string("echoround: ") + e.what());
    }
    receivers.Stop();
    countLeftovers(receivers, sockets, &pending.Counts());
  }
  storeOutcome(p, ctx, err, pending.Counts());
  debugln(p, "Run(): End");
  sockets.Close();
  return {err, thrown};
}

}  // namespace internal

Error Pinger::Run() {
  internal::PingerState& s = *state;
  if (!s.control.Begin()) {
    return Error(ErrorKind::kInvalidArgument,
                 "echoround: Run called while another Run of the same Pinger is running");
  }
  struct EndCycle {
    internal::CycleControl& control;
    ~EndCycle() { control.End(); }
  } endCycle{s.control};
  std::shared_ptr<internal::context> ctx = internal::newContext();
  {
    platform::MutexLock lock(&s.mu);
    s.ctx = ctx;
    s.stats = CycleStats();
  }
  if (MaxRTT <= Duration::zero()) {
    const Error err(ErrorKind::kInvalidArgument, "echoround: MaxRTT must be positive, not " +
                                                     std::to_string(MaxRTT.count()) + "ns");
    platform::MutexLock lock(&s.mu);
    ctx->err = err;
    ctx->done.Raise();
    return err;
  }
  auto [err, thrown] = internal::run(*this);
  if (thrown) std::rethrow_exception(thrown);
  return err;
}

void Pinger::Stop() { state->control.Stop(); }

CycleStats Pinger::Stats() {
  platform::MutexLock lock(&state->mu);
  return state->stats;
}

}  // namespace echoround
