#include "echoround/cycle.h"

#include <array>
#include <exception>
#include <span>
#include <string>
#include <utility>

#include "echoround/callback.h"
#include "echoround/packet_queue.h"
#include "echoround/pinger_internal.h"
#include "echoround/platform/clock.h"
#include "echoround/platform/icmp_socket.h"
#include "echoround/platform/mutex.h"
#include "echoround/platform/open_socket.h"
#include "echoround/receiver.h"
#include "echoround/reply.h"
#include "echoround/send.h"
#include "echoround/trace.h"

namespace echoround::internal {
namespace {

// The sockets of one cycle, per family: a raw socket alone, or one datagram socket per
// writer lane (see openSockets). A family has at most one per lane, so they are held in
// place, in one list with the IPv4 ones first.
struct Sockets {
  static_assert(1 + kMaxWriters <= platform::kWriteLanes, "a family's sockets, one per lane at most");
  static constexpr std::size_t kMost = 2 * platform::kWriteLanes;
  std::array<std::unique_ptr<platform::ICMPSocket>, kMost> owned;
  std::array<platform::ICMPSocket*, kMost> list{};
  std::size_t count = 0;   // open sockets
  std::size_t count4 = 0;  // the IPv4 ones among them, which come first

  // Adds an open socket: every IPv4 one before the first IPv6 one.
  void Add(std::unique_ptr<platform::ICMPSocket> conn) {
    list[count] = conn.get();
    owned[count++] = std::move(conn);
  }
  // Every open socket, the IPv4 ones first.
  std::span<platform::ICMPSocket* const> open() const { return std::span(list.data(), count); }
  // The write lanes' sockets of each family, for the send step.
  SendSockets lanes() const { return SendSockets{open().first(count4), open().subspan(count4)}; }
  // The IPv6 sockets first, then the IPv4 ones; errors of closing are ignored.
  void Close() {
    for (std::size_t i = count4; i < count; ++i) list[i]->Close();
    for (std::size_t i = 0; i < count4; ++i) list[i]->Close();
  }
};

// Opens the socket of |family| of the kind the configuration asks for: raw, datagram, or
// raw and, where the raw socket itself is refused for lack of privilege, datagram. Sets
// |*type| to the type opened. Settings out of range fail before any socket is opened.
// Gives the "listen" error, which names the socket tried last, when no socket opened.
Error listen(const CycleConfig& cfg, platform::Family family,
             std::unique_ptr<platform::ICMPSocket>* out, platform::SocketType* type) {
  using platform::SocketType;
  const platform::ListenOptions& options =
      family == platform::Family::kIPv4 ? cfg.options4 : cfg.options6;
  platform::SocketSpec spec{family, cfg.sockets == SocketKind::kDatagram ? SocketType::kDatagram
                                                                          : SocketType::kRaw};
  Error err = platform::checkListenOptions(options);
  if (!err) {
    platform::OpenStep failed = platform::OpenStep::kNone;
    err = cfg.net->Listen(spec, options, out, &failed);
    if (err && cfg.sockets == SocketKind::kRawThenDatagram &&
        failed == platform::OpenStep::kSocket && err.IsPermissionDenied()) {
      spec.type = SocketType::kDatagram;
      err = cfg.net->Listen(spec, options, out, &failed);
    }
  }
  *type = spec.type;
  if (!err) return Error();
  return Error(err.Kind(),
               std::string("listen ") + platform::networkText(spec) + " " + options.address + ": " +
                   err.Text(),
               err.Errno());
}

// Opens the sockets of |family| into |*conns|, every lane's before the send step: the
// first socket reads the replies and serves lane 0, and each further lane that the send
// step of |targets| targets may use (writeLanes) gets a descriptor of its own, so that
// parallel writers do not queue behind each other on one socket's lock (a wait that
// would count in their round trips). A raw socket sees every reply, so the lane's
// descriptor is a send-only socket beside it; a datagram socket's replies come back to
// the very socket that sent the request, so the lane gets a datagram socket of its own,
// with the kernel's identifier and a receiver. A lane whose descriptor cannot be opened
// shares another lane's; that is no error.
Error openFamily(const CycleConfig& cfg, platform::Family family, std::size_t targets,
                 Sockets* conns) {
  std::unique_ptr<platform::ICMPSocket> opened;
  platform::SocketType type = platform::SocketType::kRaw;
  if (Error err = listen(cfg, family, &opened, &type)) return err;
  platform::ICMPSocket* const first = opened.get();
  conns->Add(std::move(opened));
  const platform::SocketSpec spec{family, type};
  const platform::ListenOptions& options =
      family == platform::Family::kIPv4 ? cfg.options4 : cfg.options6;
  bool more = true;  // datagram lanes: until one cannot be opened
  for (std::size_t lane = 1; lane < writeLanes(targets); ++lane) {
    if (type == platform::SocketType::kRaw) {
      first->OpenLane(lane);
      continue;
    }
    std::unique_ptr<platform::ICMPSocket> own;
    platform::OpenStep failed = platform::OpenStep::kNone;
    if (more && !cfg.net->Listen(spec, options, &own, &failed)) {
      conns->Add(std::move(own));
    } else {
      more = false;
    }
  }
  return Error();
}

// Opens the sockets that the targets' families need, the IPv4 ones first; gives the first
// opening's error.
Error openSockets(const CycleConfig& cfg, Sockets* out) {
  const std::size_t targets = cfg.targets->size();
  if (cfg.has4) {
    if (Error err = openFamily(cfg, platform::Family::kIPv4, targets, out)) return err;
  }
  out->count4 = out->count;
  if (cfg.has6) {
    if (Error err = openFamily(cfg, platform::Family::kIPv6, targets, out)) return err;
  }
  return Error();
}

// The wait window, on the driver's thread: replies are processed until the window ends
// (its deadline or Stop()) or a read fails.
class Window {
 public:
  Window(Pinger& p, const CycleConfig& cfg, CycleRecord& rec, Receivers& receivers,
         ClockLog& clock)
      : p_(p), cfg_(cfg), rec_(rec), receivers_(receivers), clock_(clock) {}

  // Gives the error of a failed read, or none when the window ended.
  Error Await(platform::MonoTime deadline) {
    PacketQueue& queue = receivers_.queue();
    for (;;) {
      std::unique_ptr<PacketBatch> b;
      const PacketQueue::Event ev = receivers_.OwnRead()
                                        ? receivers_.Take(deadline, &b)
                                        : queue.Take(deadline, receivers_.ctx().done, &b);
      if (ev == PacketQueue::Event::kDone) {
        debugln(p_, Trace::kRunRecvDone);
        platform::MutexLock lock(&stateOf(p_).mu);
        return receivers_.ctx().err;
      }
      if (ev == PacketQueue::Event::kDeadline) break;
      process(*b, false);
      receivers_.Recycle(std::move(b));
    }
    end(deadline);
    return Error();
  }

 private:
  // At the end of the window: what the kernel received by then is still processed, and
  // a target that got nothing but foreign replies is reported with a round trip of 0.
  // The end is the window's deadline (or now, when Stop() ended it) on the monotonic
  // clock, and the wall-clock time that stood for it then.
  void end(platform::MonoTime deadline) {
    const platform::ClockPair at = clock_.Now();
    const platform::MonoTime now = at.mono;
    platform::WallTime endWall = at.wall;
    platform::MonoTime endMono = now;
    if (!stateOf(p_).control.Stopped() && now > deadline) {
      endWall -= now - deadline;
      endMono = deadline;
    }
    receivers_.RequestDrain(endWall.time_since_epoch().count(), platform::monoNs(endMono));
    PacketQueue& queue = receivers_.queue();
    const platform::MonoTime drainDeadline = platform::monoAfter(now, kReadDeadline);
    for (;;) {
      std::unique_ptr<PacketBatch> b;
      const PacketQueue::Event ev =
          receivers_.OwnRead()
              ? receivers_.TakeDrained(&b)
              : queue.TakeDrained(drainDeadline, receivers_.count(), receivers_.ctx().done, &b);
      if (ev != PacketQueue::Event::kPacket) break;  // a read failing now is not reported
      process(*b, true);
      receivers_.Recycle(std::move(b));
    }
    CycleStats& counts = rec_.counts;
    for (const auto& [i, info] : rec_.pending.OnlyForeign()) {
      rec_.pending.Take(i);
      // Its first foreign reply, counted as a second one so far, is the one reported.
      --counts.Duplicate;
      ++counts.Reported;
      ++counts.ZeroRTT;
      report(cfg_, i, Duration::zero(), info);
    }
    if (cfg_.onIdle) callBack(cfg_.onIdle);
  }

  // Processes the packets of |b|; at the end of the window, only those the kernel
  // received by then (or that carry no receive time).
  void process(const PacketBatch& b, bool atEnd) {
    for (const packet& pkt : b.packets) {
      if (atEnd && receivers_.queue().AfterEnd(pkt)) {
        ++rec_.counts.LeftQueued;  // came after the window
        continue;
      }
      debugln(p_, Trace::kRunPacket);
      procRecv(cfg_, rec_, pkt, b.BytesOf(pkt));
    }
  }

  Pinger& p_;
  const CycleConfig& cfg_;
  CycleRecord& rec_;
  Receivers& receivers_;
  ClockLog& clock_;
};

// What the end of a cycle adds to its counts: the packets the receivers had read but
// the driver did not take, and what was still queued at the open sockets |open| or
// dropped there.
void countLeftovers(Receivers& receivers, std::span<platform::ICMPSocket* const> open,
                    CycleStats* counts) {
  counts->LeftQueued += static_cast<std::int64_t>(receivers.queue().Left());
  for (platform::ICMPSocket* conn : open) {
    // The driver's own reads end by finding the socket empty at the end of the window.
    const platform::QueueCounts q = receivers.OwnRead() ? conn->DrainAfterEmptyRead() : conn->Drain();
    counts->LeftQueued += q.queued;
    counts->KernelDrops += q.kernelDrops;
  }
}

}  // namespace

std::size_t descriptorsPerFamily(platform::SocketType type, std::size_t targets) {
  const std::size_t lanes = writeLanes(targets);
  // A socket with a receiver holds the receiver's wake-up descriptor as well.
  return type == platform::SocketType::kRaw ? 2 + (lanes - 1) : 2 * lanes;
}

void publish(Pinger& p, context& ctx, const CycleRecord& rec, bool cycleRan) {
  PingerState& s = stateOf(p);
  {
    platform::MutexLock lock(&s.mu);
    ctx.err = rec.err;
    s.stats = rec.counts;
  }
  if (cycleRan) debugln(p, Trace::kRunDone);
  ctx.done.Raise();
}

std::exception_ptr run(Pinger& p, const CycleConfig& cfg, context& ctx) {
  debugln(p, Trace::kRunStart);
  // Every clock read of the cycle notes the wall clock's offset here, from its start on,
  // so that a step at any moment of the cycle shows.
  ClockLog clock;
  clock.Now();
  // The Pinger's, cleared, with the room of the cycle before.
  CycleRecord& rec = stateOf(p).record;
  rec.Clear(false);
  // At the end, the record lets go of its clock and secret, and of its room when the
  // target set is large.
  struct ClearRecord {
    CycleRecord& rec;
    bool release;
    ~ClearRecord() { rec.Clear(release); }
  } clearRecord{rec, cfg.targets->size() > kKeptRecordTargets};
  rec.echo.clock = &clock;
  Sockets sockets;
  if ((rec.err = openSockets(cfg, &sockets))) {
    // The cycle ends at once: nothing was sent, and the counts stay zero.
    publish(p, ctx, rec, true);
    sockets.Close();
    return nullptr;
  }
  std::exception_ptr thrown;
  {
    Receivers receivers(p, sockets.open(), cfg.targets->size(), clock);
    debugln(p, Trace::kRunCallRecv);
    try {
      receivers.Start();
      debugln(p, Trace::kRunCallSend);
      rec.err = sendICMP(p, cfg, sockets.lanes(), &rec);
      // The wait window counts from the end of the send step.
      const platform::MonoTime deadline = platform::monoAfter(platform::monoNow(), cfg.maxRTT);
      Window window(p, cfg, rec, receivers, clock);
      if (Error readErr = window.Await(deadline)) rec.err = readErr;
    } catch (const CallbackException& e) {
      // A callback's exception goes on to Run()'s caller once the cycle has ended; the
      // cycle's error stays as it was.
      thrown = e.thrown;
    } catch (const std::exception& e) {
      // The library's own (no memory, no thread): an error, never an exception.
      rec.err = Error(std::string("echoround: ") + e.what());
    }
    receivers.Stop();
    countLeftovers(receivers, sockets.open(), &rec.counts);
  }
  publish(p, ctx, rec, true);
  debugln(p, Trace::kRunEnd);
  sockets.Close();
  return thrown;
}

}  // namespace echoround::internal
