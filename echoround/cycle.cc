#include <thread>

#include "echoround/address.h"
#include "echoround/echo.h"
#include "echoround/echoround.h"
#include "echoround/pinger_internal.h"

namespace echoround {
namespace internal {

bool PacketQueue::Offer(std::unique_ptr<packet> p, const Signal& stop) {
  {
    platform::MutexLock lock(&mu_);
    ++offering_;
    while (queue_.size() >= capacity_ && !stop.Raised()) cv_.Wait(&mu_);
    --offering_;
    if (queue_.size() >= capacity_) return false;  // stop was raised first
    queue_.push_back(std::move(p));
  }
  control_.Wake().Notify();
  return true;
}

PacketQueue::Event PacketQueue::Take(platform::MonoTime deadline, const Signal& done,
                                     std::unique_ptr<packet>* out) {
  // No spinning here: a spinning driver delays the kernel's delivery of the very reply
  // it waits for.
  platform::EventCount& wake = control_.Wake();
  for (;;) {
    const std::uint32_t ticket = wake.Prepare();
    if (done.Raised()) return Event::kDone;
    if (control_.Stopped() || platform::monoNow() >= deadline) return Event::kDeadline;
    {
      platform::MutexLock lock(&mu_);
      if (!queue_.empty()) {
        *out = std::move(queue_.front());
        queue_.pop_front();
        if (offering_ > 0) cv_.SignalAll();  // room for a receiver that waits
        return Event::kPacket;
      }
    }
    wake.Wait(ticket, deadline);
  }
}

void PacketQueue::Wake() {
  // Taking the lock orders the wake-up after a waiter's look at the signals.
  { platform::MutexLock lock(&mu_); }
  cv_.SignalAll();
  control_.Wake().Notify();
}

std::unique_ptr<platform::ICMPSocket> listen(Pinger& p, const std::string& network,
                                             const std::string& address) {
  PingerState& s = stateOf(p);
  platform::ListenResult r = s.net->Listen(network, address);
  if (r.socket) return std::move(r.socket);
  std::shared_ptr<context> ctx;
  {
    platform::MutexLock lock(&s.mu);
    ctx = s.ctx;
    ctx->err = Error("listen " + network + " " + address + ": " + r.err.Text());
  }
  debugln(p, "Run(): close(p.ctx.done)");
  ctx->done.Raise();
  return nullptr;
}

void recvICMP(Pinger& p, platform::ICMPSocket* conn, PacketQueue& recv, context& recvCtx,
              std::atomic<int>& running) {
  PingerState& s = stateOf(p);
  debugln(p, "recvICMP(): Start");
  for (;;) {
    if (recvCtx.stop.Raised()) {
      debugln(p, "recvICMP(): <-ctx.stop");
      running.fetch_sub(1);
      debugln(p, "recvICMP(): wg.Done()");
      return;
    }
    auto pkt = std::make_unique<packet>();
    pkt->bytes.assign(kRecvBufferSize, 0);
    conn->SetReadDeadline(platform::monoNow() + kReadDeadline);  // a failure is ignored
    debugln(p, "recvICMP(): ReadFrom Start");
    platform::ReadResult r = conn->ReadFrom(pkt->bytes.data(), pkt->bytes.size());
    debugln(p, "recvICMP(): ReadFrom End");
    if (r.timeout) {
      debugln(p, "recvICMP(): Read Timeout");
      continue;
    }
    if (r.err) {
      const Error err("read " + conn->Network() + " " + conn->LocalAddr() + ": " +
                      r.err.Text());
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
    pkt->addr = std::move(r.from);
    debugln(p, "recvICMP(): p.recv <- packet");
    if (!recv.Offer(std::move(pkt), recvCtx.stop)) {
      debugln(p, "recvICMP(): <-ctx.stop");
      running.fetch_sub(1);
      debugln(p, "recvICMP(): wg.Done()");
      return;
    }
  }
}

void procRecv(Pinger& p, const packet& pkt, pendingMap& pending) {
  PingerState& s = stateOf(p);
  const std::string key = pkt.addr.String();
  {
    platform::MutexLock lock(&s.mu);
    if (s.addrs.find(key) == s.addrs.end()) return;  // not a target
  }
  std::span<const std::uint8_t> msg;
  int protocol;
  if (isIPv4(pkt.addr.ip)) {
    msg = ipv4Payload(pkt.bytes);
    protocol = kProtocolICMP;
  } else if (isIPv6(pkt.addr.ip)) {
    msg = pkt.bytes;
    protocol = kProtocolICMPv6;
  } else {
    return;
  }
  const std::optional<EchoReply> reply = parseEchoReply(msg, protocol);
  if (!reply) return;

  // A reply whose identifier or sequence number is not this cycle's still counts; its
  // round-trip time is 0.
  const platform::WallTime now = platform::wallNow();
  Duration rtt{0};
  {
    platform::MutexLock lock(&s.mu);
    if (reply->id == s.id && reply->seq == s.seq && reply->data.size() >= kSendTimeSize) {
      rtt = rttBetween(now, bytesToTime(reply->data));
    }
  }
  auto it = pending.find(key);
  if (it == pending.end()) return;  // reported earlier in this cycle, or sent nothing
  pending.erase(it);
  std::function<void(const IPAddress&, Duration)> onRecv;
  {
    platform::MutexLock lock(&s.mu);
    onRecv = p.OnRecv;
  }
  if (onRecv) onRecv(pkt.addr, rtt);
}

namespace {

// Room for a reply per target, so that the receivers keep draining the sockets while
// the send step runs.
std::size_t queueCapacity(std::size_t targets) { return targets + 16; }

}  // namespace

void run(Pinger& p) {
  PingerState& s = stateOf(p);
  debugln(p, "Run(): Start");
  bool has4, has6;
  std::size_t targets;
  std::shared_ptr<context> ctx;
  {
    platform::MutexLock lock(&s.mu);
    has4 = s.hasIPv4;
    has6 = s.hasIPv6;
    targets = s.addrs.size();
    ctx = s.ctx;
  }
  std::unique_ptr<platform::ICMPSocket> conn4, conn6;
  if (has4) {
    conn4 = listen(p, platform::kNetworkIPv4, s.source);
    if (!conn4) return;
  }
  if (has6) {
    conn6 = listen(p, platform::kNetworkIPv6, s.source6);
    if (!conn6) {
      if (conn4) conn4->Close();
      return;
    }
  }

  for (platform::ICMPSocket* conn : {conn4.get(), conn6.get()}) {
    if (conn != nullptr) conn->SetReceiveBuffer(targets * kReceiveBufferPerTarget);
  }
  PacketQueue recv(queueCapacity(targets), s.control);
  std::shared_ptr<context> recvCtx = newContext();
  std::atomic<int> receivers{0};

  debugln(p, "Run(): call recvICMP()");
  std::vector<std::thread> threads;
  for (platform::ICMPSocket* conn : {conn4.get(), conn6.get()}) {
    if (conn == nullptr) continue;
    receivers.fetch_add(1);
    threads.emplace_back([&p, conn, &recv, recvCtx, &receivers] {
      recvICMP(p, conn, recv, *recvCtx, receivers);
    });
  }

  debugln(p, "Run(): call sendICMP()");
  auto [pending, err] = sendICMP(p, conn4.get(), conn6.get());

  // The wait window counts from the end of the send step.
  const platform::MonoTime deadline = platform::monoAfter(platform::monoNow(), p.MaxRTT);
  for (;;) {
    std::unique_ptr<packet> pkt;
    const PacketQueue::Event ev = recv.Take(deadline, recvCtx->done, &pkt);
    if (ev == PacketQueue::Event::kDone) {
      debugln(p, "Run(): <-recvCtx.done");
      platform::MutexLock lock(&s.mu);
      err = recvCtx->err;
      break;
    }
    if (ev == PacketQueue::Event::kDeadline) {
      std::function<void()> onIdle;
      {
        platform::MutexLock lock(&s.mu);
        onIdle = p.OnIdle;
      }
      if (onIdle) onIdle();
      break;
    }
    debugln(p, "Run(): <-recv");
    procRecv(p, *pkt, pending);
  }

  debugln(p, "Run(): close(recvCtx.stop)");
  recvCtx->stop.Raise();
  recv.Wake();
  // A receiver in the middle of a read need not wait for its deadline to see the stop.
  for (platform::ICMPSocket* conn : {conn4.get(), conn6.get()}) {
    if (conn != nullptr) conn->Interrupt();
  }
  debugln(p, "Run(): wait recvICMP()");
  for (auto& t : threads) t.join();
  {
    platform::MutexLock lock(&s.mu);
    ctx->err = err;
  }
  debugln(p, "Run(): close(p.ctx.done)");
  ctx->done.Raise();
  debugln(p, "Run(): End");
  if (conn6) conn6->Close();
  if (conn4) conn4->Close();
}

}  // namespace internal

Error Pinger::Run() {
  internal::PingerState& s = *state;
  if (!s.control.Begin()) {
    return Error("echoround: Run called while another Run of the same Pinger is running");
  }
  std::shared_ptr<internal::context> ctx = internal::newContext();
  {
    platform::MutexLock lock(&s.mu);
    s.ctx = ctx;
  }
  if (MaxRTT <= Duration::zero()) {
    platform::MutexLock lock(&s.mu);
    ctx->err = Error("echoround: MaxRTT must be positive, not " +
                     std::to_string(MaxRTT.count()) + "ns");
    ctx->done.Raise();
  } else {
    internal::run(*this);
  }
  Error err;
  {
    platform::MutexLock lock(&s.mu);
    err = ctx->err;
  }
  s.control.End();
  return err;
}

void Pinger::Stop() { state->control.Stop(); }

}  // namespace echoround
