#include "echoround/platform/icmp_socket.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <time.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <span>
#include <thread>

#include "echoround/address.h"
#include "echoround/echo.h"
#include "echoround/platform/sys_error.h"
#include "echoround/platform/syscalls.h"

namespace echoround::platform {
namespace {

// A system call interrupted by a signal is repeated, a bounded number of times.
constexpr int kMaxEINTR = 100;
// The most receive buffer a cycle asks for, and what a socket has at least without
// asking (Linux's default).
constexpr std::size_t kMaxReceiveBuffer = 64u << 20;
constexpr std::size_t kDefaultReceiveBuffer = 208u << 10;

// The most datagrams of one batch read or write.
constexpr std::size_t kMaxBatch = 64;

// Fills |ss| with the |family| address whose 4 or 16 bytes are at |ip|, with |scope| as
// the IPv6 scope; gives its length.
socklen_t fillSockaddr(int family, const std::uint8_t* ip, unsigned scope, sockaddr_storage* ss) {
  *ss = sockaddr_storage{};
  if (family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(ss);
    sa->sin_family = AF_INET;
    std::memcpy(&sa->sin_addr, ip, 4);
    return sizeof(sockaddr_in);
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(ss);
  sa->sin6_family = AF_INET6;
  std::memcpy(&sa->sin6_addr, ip, 16);
  sa->sin6_scope_id = scope;
  return sizeof(sockaddr_in6);
}

// True for 127.0.0.0/8 and ::1. The kernel usually answers a request to them within the
// write that sent it, so their reply is mostly queued by the time the write returns.
bool isLoopback(const AddrKey& k) {
  if (k.isIPv4()) return k.ipv4()[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return k.ip == kLoopback6;
}

// The source of a datagram as a key: IPv4, or IPv6 with the receiving interface when
// the source is scoped (the kernel sets a scope only for those).
AddrKey sourceKey(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    return AddrKey::fromIPv4(reinterpret_cast<const std::uint8_t*>(&sa->sin_addr));
  }
  const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
  return AddrKey::fromIPv6(reinterpret_cast<const std::uint8_t*>(&sa->sin6_addr),
                           sa->sin6_scope_id);
}

// The kernel's receive time in the control messages of |h| into |slot|'s rxNs, and the
// TTL or hop limit into its hopLimit; each left as it was where the kernel gave none.
// The time is the software stamp of SCM_TIMESTAMPING (its first time; zero when the
// kernel had none), or SCM_TIMESTAMPNS on a socket whose kernel refused the stamps'
// setting (see enableStamps).
void readControl(msghdr* h, RecvSlot* slot) {
  for (cmsghdr* c = CMSG_FIRSTHDR(h); c != nullptr; c = CMSG_NXTHDR(h, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING &&
        c->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping))) {
      scm_timestamping ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      if (ts.ts[0].tv_sec != 0 || ts.ts[0].tv_nsec != 0) {
        slot->rxNs = std::int64_t{ts.ts[0].tv_sec} * 1000000000 + ts.ts[0].tv_nsec;
      }
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
               c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      slot->rxNs = std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
    } else if (((c->cmsg_level == SOL_IP && c->cmsg_type == IP_TTL) ||
                (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)) &&
               c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      std::memcpy(&slot->hopLimit, CMSG_DATA(c), sizeof(int));
    }
  }
}

// Room for the bytes of a datagram beyond what a read keeps: the most that one can carry.
constexpr std::size_t kMaxDatagram = 65535;

// The most datagrams drainForAccounting reads, and the longest it reads: far more than
// the largest receive buffer of a cycle holds, and a small part of the time a cycle may
// take after its window, so that only a flood that outruns the reads meets either (and
// then cannot hold the cycle).
constexpr std::int64_t kMaxDrained = std::int64_t{1} << 20;
constexpr std::chrono::milliseconds kMaxDrainTime{10};
// Datagrams discarded by one read of drainForAccounting.
constexpr unsigned kDrainBatch = 64;

// The kernel's count of the datagrams it dropped at |fd| for lack of room, and of the
// bytes it holds queued there (0 when it does not say).
void memInfo(int fd, std::int64_t* drops, std::int64_t* queuedBytes) {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (sys().getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) == 0 &&
      len > SK_MEMINFO_DROPS * sizeof info[0]) {
    *drops = info[SK_MEMINFO_DROPS];
    *queuedBytes = info[SK_MEMINFO_RMEM_ALLOC];
  }
}

// Reads and discards the datagrams still queued at |fd| (up to a bound in number and in
// time, so that a flood cannot hold the caller), then reads the kernel's count of the
// datagrams it dropped at |fd|. Call once no other thread reads |fd|.
QueueCounts drainForAccounting(int fd) {
  QueueCounts c;
  // Each datagram is cut to one byte: only the count matters.
  std::array<std::uint8_t, kDrainBatch> bytes;
  std::array<iovec, kDrainBatch> iov;
  std::array<mmsghdr, kDrainBatch> hdrs{};
  for (std::size_t i = 0; i < kDrainBatch; ++i) {
    iov[i] = {&bytes[i], 1};
    hdrs[i].msg_hdr.msg_iov = &iov[i];
    hdrs[i].msg_hdr.msg_iovlen = 1;
  }
  const MonoTime until = monoAfter(monoNow(), kMaxDrainTime);
  for (int interrupted = 0; c.queued < kMaxDrained;) {
    const int n = sys().recvmmsg(fd, hdrs.data(), kDrainBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n > 0) {
      c.queued += n;
      if (monoNow() >= until) break;  // a flood: what is still coming is not counted
    } else if (n == 0 || errno != EINTR || ++interrupted >= kMaxEINTR) {
      break;  // nothing left (EAGAIN), or a failure that ends the count
    }
  }
  // The same count that SO_RXQ_OVFL hands over with each read, here as it stands at the
  // end, including the datagrams dropped after the last read.
  std::int64_t queuedBytes = 0;
  memInfo(fd, &c.kernelDrops, &queuedBytes);
  return c;
}

// Asks the kernel for its software stamps, in one setting: the time each datagram
// written to |fd| left, on its error queue with a counter of the datagrams written since
// (from 0) and without the datagram itself; with |receive| also the time each datagram
// received came, beside it (SCM_TIMESTAMPING). Gives whether transmit times are on. A
// kernel that refuses the setting (one without the counter or without stamps that leave
// the datagram out) gives no transmit times; a socket that reads then asks for the
// receive times alone, as SCM_TIMESTAMPNS, and without them reply processing reads the
// clock itself.
bool enableStamps(int fd, bool receive) {
  unsigned flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
                   SOF_TIMESTAMPING_OPT_ID | SOF_TIMESTAMPING_OPT_TSONLY;
  if (receive) flags |= SOF_TIMESTAMPING_RX_SOFTWARE;
  if (sys().setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0) return true;
  if (receive) {
    const int on = 1;
    sys().setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
  return false;
}

// Room for the control messages of one transmit time: the stamps and the extended error
// that carries the counter (with the offender's address), with some to spare.
constexpr std::size_t kSendTimeControl =
    CMSG_SPACE(sizeof(scm_timestamping)) + CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in6)) + 64;
static_assert(kSendTimeControl % alignof(cmsghdr) == 0);

// The counter and the software transmit time in the control messages of |h|, when they
// are those of a transmit time.
bool sendTimeOf(msghdr* h, std::uint32_t* key, std::int64_t* ns) {
  bool haveKey = false, haveTime = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(h); c != nullptr; c = CMSG_NXTHDR(h, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING &&
        c->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping))) {
      scm_timestamping ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      *ns = std::int64_t{ts.ts[0].tv_sec} * 1000000000 + ts.ts[0].tv_nsec;
      haveTime = *ns != 0;
    } else if (((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) &&
               c->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err))) {
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      haveKey = ee.ee_errno == ENOMSG && ee.ee_origin == SO_EE_ORIGIN_TIMESTAMPING &&
                ee.ee_info == SCM_TSTAMP_SND;
      *key = ee.ee_data;
    }
  }
  return haveKey && haveTime;
}

// The transmit times of one descriptor's writes: which datagram each counter stands for.
// The first lane that writes through the descriptor owns it; when another lane writes
// through it too, the counters of the two interleave in an order nobody knows, and none
// is given any more. After a write that failed, the counter may or may not have counted
// it, so later ones are not given either.
struct SendLog {
  bool on = false;                  // the kernel gives transmit times here
  std::atomic<int> owner{-1};       // the lane that wrote first
  std::atomic<bool> shared{false};  // another lane wrote as well
  bool frozen = false;              // a write failed: later counters are unknown (owner's)
  std::vector<std::uint32_t> tags;  // by counter (owner's)
  std::size_t taken = 0;            // transmit times given out (owner's)

  // Before |lane| writes: true when the counters of its writes are to be kept.
  bool Claim(std::size_t lane) {
    if (!on) return false;
    int expected = -1;
    const int me = static_cast<int>(lane);
    if (!owner.compare_exchange_strong(expected, me, std::memory_order_acq_rel) && expected != me) {
      shared.store(true, std::memory_order_release);
      return false;
    }
    return !frozen && !shared.load(std::memory_order_acquire);
  }
};

// Reads the transmit times queued at |fd| without waiting, up to a bound; gives those of
// |log| to |out| when |lane| owns it and no other lane wrote there (null |log|: discards
// them all).
void readSendTimes(int fd, SendLog* log, std::size_t lane, std::vector<SendTime>* out) {
  constexpr std::size_t kBatch = 64;
  // Each buffer starts where a control message header may (kSendTimeControl is a
  // multiple of its alignment).
  alignas(cmsghdr) std::array<std::array<char, kSendTimeControl>, kBatch> control;
  std::array<std::uint8_t, kBatch> bytes;
  std::array<iovec, kBatch> iov;
  std::array<mmsghdr, kBatch> hdrs;
  const bool mine = log != nullptr && log->owner.load(std::memory_order_acquire) == static_cast<int>(lane);
  // The times go to |out| at once, and are taken back when another lane wrote here too.
  const std::size_t start = mine ? out->size() : 0;
  // The first read asks for one more than the times still to come, so that it comes back
  // short (the queue emptied) without a second read where the kernel has them all; the
  // rest take whole batches.
  std::size_t batch = kBatch;
  if (mine && !log->shared.load(std::memory_order_acquire)) {
    batch = std::min(kBatch, log->tags.size() - std::min(log->taken, log->tags.size()) + 1);
  }
  for (std::int64_t read = 0, interrupted = 0; read < kMaxDrained; batch = kBatch) {
    for (std::size_t i = 0; i < batch; ++i) {
      iov[i] = {&bytes[i], 1};
      hdrs[i] = mmsghdr{};
      hdrs[i].msg_hdr.msg_iov = &iov[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
      hdrs[i].msg_hdr.msg_control = control[i].data();
      hdrs[i].msg_hdr.msg_controllen = control[i].size();
    }
    const int n = sys().recvmmsg(fd, hdrs.data(), static_cast<unsigned>(batch), MSG_ERRQUEUE | MSG_DONTWAIT,
                                 nullptr);
    if (n <= 0) {
      if (n < 0 && errno == EINTR && ++interrupted < kMaxEINTR) continue;
      break;
    }
    read += n;
    for (std::size_t i = 0; mine && i < static_cast<std::size_t>(n); ++i) {
      std::uint32_t key = 0;
      std::int64_t ns = 0;
      if (sendTimeOf(&hdrs[i].msg_hdr, &key, &ns) && key < log->tags.size()) {
        out->push_back({log->tags[key], ns});
      }
    }
    if (static_cast<std::size_t>(n) < batch) break;
  }
  if (!mine) return;
  // Checked after the reads: a lane that writes here too says so before its first write.
  if (log->shared.load(std::memory_order_acquire)) {
    out->resize(start);
  } else {
    log->taken += out->size() - start;
  }
}

// A cycle's socket as the system opened it, raw or datagram. Reads come from the socket
// that was opened and bound, and so do the writes of lane 0. Every other lane writes
// through a send-only socket of its own, opened by OpenLane (the cycle driver opens every
// lane's before its send step) or else at the lane's first write, so that parallel
// writers do not queue behind each other, nor behind the kernel's delivery of replies,
// on the one socket's lock. A lane whose socket cannot be opened, and every lane
// of a socket without lane opener (a datagram socket, whose replies go to the socket that
// sent), writes through the bound socket.
class SystemSocket final : public ICMPSocket {
 public:
  SystemSocket(int fd, const SocketSpec& spec, std::string local, std::function<int()> openLane,
               int identifier, bool replyInfo)
      : fd_(fd), family_(spec.family == Family::kIPv4 ? AF_INET : AF_INET6),
        network_(networkText(spec)), local_(std::move(local)), openLane_(std::move(openLane)),
        identifier_(identifier) {
    lanes_.fill(kUnopened);
    logs_[0].on = enableStamps(fd_, true);
    // A datagram longer than a read keeps is then read whole, its rest into one buffer
    // shared by the batch's reads, so that its length is known on every socket kind.
    // Left uninitialised: the kernel only writes it, and nothing reads it.
    if (replyInfo) overflow_.reset(new std::uint8_t[kMaxDatagram]);
  }
  ~SystemSocket() override { Close(); }

  Error Write(const SendSlot* slots, std::size_t count, std::size_t lane,
              std::size_t* sent) override {
    *sent = 0;
    std::array<sockaddr_storage, kMaxBatch> addrs;
    std::array<iovec, kMaxBatch> iov;
    std::array<mmsghdr, kMaxBatch> hdrs;
    const int fd = laneSocket(lane);  // opens it if OpenLane was not called
    SendLog& log = logs_[logOf(lane)];
    const bool keep = log.Claim(lane);
    bool loopback = false;
    while (*sent < count) {
      // The messages up to the next one whose destination is not of this socket's family.
      std::size_t n = 0;
      const std::size_t batch = std::min(count - *sent, kMaxBatch);
      for (; n < batch; ++n) {
        const SendSlot& slot = slots[*sent + n];
        const AddrKey& dst = *slot.dst;
        if (dst.isIPv4() != (family_ == AF_INET)) break;
        const socklen_t sl = family_ == AF_INET ? fillSockaddr(AF_INET, dst.ipv4(), 0, &addrs[n])
                                                : fillSockaddr(AF_INET6, dst.ip.data(), dst.scope, &addrs[n]);
        loopback = loopback || isLoopback(dst);
        iov[n] = {const_cast<std::uint8_t*>(slot.msg), slot.len};
        hdrs[n] = mmsghdr{};
        hdrs[n].msg_hdr.msg_name = &addrs[n];
        hdrs[n].msg_hdr.msg_namelen = sl;
        hdrs[n].msg_hdr.msg_iov = &iov[n];
        hdrs[n].msg_hdr.msg_iovlen = 1;
      }
      if (n == 0) return sysError("sendto", EAFNOSUPPORT);
      int rc = -1;
      for (int i = 0; i < kMaxEINTR; ++i) {
        rc = sys().sendmmsg(fd, hdrs.data(), static_cast<unsigned>(n), 0);
        if (rc >= 0 || errno != EINTR) break;
      }
      if (keep) {
        for (int i = 0; i < rc; ++i) log.tags.push_back(slots[*sent + static_cast<std::size_t>(i)].tag);
        log.frozen = log.frozen || rc < static_cast<int>(n);
      }
      if (loopback && !wroteLoopback_.load(std::memory_order_relaxed)) {
        wroteLoopback_.store(true, std::memory_order_relaxed);
      }
      if (rc < 0) return sysError("sendto", errno);
      *sent += static_cast<std::size_t>(rc);
      // A short count: the next call reports the error of the first one not sent.
    }
    return Error();
  }

  bool OpenLane(std::size_t lane) override {
    return lane > 0 && lane < lanes_.size() && laneSocket(lane) != fd_;
  }

  void TakeSendTimes(std::size_t lane, std::vector<SendTime>* out) override {
    const std::size_t at = logOf(lane);
    SendLog& log = logs_[at];
    if (!log.on || log.owner.load(std::memory_order_acquire) != static_cast<int>(lane)) return;
    // Every datagram written has its time already: nothing to look for.
    if (log.taken >= log.tags.size() && !log.shared.load(std::memory_order_acquire)) return;
    readSendTimes(at == 0 ? fd_ : lanes_[at], &log, lane, out);
  }

  bool GivesSendTimes(std::size_t lane) override { return logs_[logOf(lane)].on; }

  void EndSendTimes() override { sendTimesEnded_.store(true, std::memory_order_release); }

  void SetReceiveBuffer(std::size_t bytes) override {
    if (bytes <= kDefaultReceiveBuffer) return;
    const int want = static_cast<int>(std::min<std::size_t>(bytes, kMaxReceiveBuffer));
    int have = 0;
    socklen_t hl = sizeof have;
    // The kernel reports twice the size it was asked for (it counts its bookkeeping).
    if (sys().getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &have, &hl) == 0 && have / 2 >= want) return;
    // Beyond the system's limit only with CAP_NET_ADMIN; otherwise up to the limit.
    if (sys().setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0) {
      sys().setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    }
  }

  double ReceiveBacklog() override {
    std::uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof info;
    if (sys().getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 ||
        len < sizeof(std::uint32_t) * (SK_MEMINFO_RCVBUF + 1) || info[SK_MEMINFO_RCVBUF] == 0) {
      return 0;
    }
    return static_cast<double>(info[SK_MEMINFO_RMEM_ALLOC]) / info[SK_MEMINFO_RCVBUF];
  }

  void SetReadDeadline(MonoTime deadline) override { deadline_ = deadline; }

  // Without it a woken or interrupted read still ends by its deadline, only later.
  void EnableWakeUps() override {
    if (wake_ < 0) wake_ = sys().eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }

  // Shutting the socket down for reading wakes a poll on it at once, with no descriptor
  // of its own for that (what is queued can still be read).
  void Unblock() override {
    woken_.store(true, std::memory_order_release);
    if (wake_ >= 0) {
      eventfd_write(wake_, 1);
    } else if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RD);
    }
  }

  void Wake() override {
    woken_.store(true, std::memory_order_release);
    if (wake_ >= 0) eventfd_write(wake_, 1);
  }

  void Interrupt() override {
    interrupted_.store(true, std::memory_order_release);
    if (wake_ >= 0) eventfd_write(wake_, 1);
  }

  bool Wakeable() const override { return wake_ >= 0; }

  Error Read(RecvSlot* slots, std::size_t count, std::size_t* filled) override {
    *filled = 0;
    count = std::min(count, kMaxBatch);
    std::array<sockaddr_storage, kMaxBatch> addrs;
    std::array<std::array<iovec, 2>, kMaxBatch> iov;
    std::array<mmsghdr, kMaxBatch> hdrs;
    // Room for each read's receive time (the software stamps, or the time alone where the
    // kernel refused them: a socket gets one of the two, and the room holds both, so that
    // a kernel that also sent the other would not crowd out the TTL), and for its TTL or
    // hop limit where asked for; each starts where a control message header may. On the
    // stack, as the rest of a read's room, so that a socket is small enough for the
    // allocator's quick path.
    alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(timespec)) +
                                                     CMSG_SPACE(sizeof(scm_timestamping)) +
                                                     CMSG_SPACE(sizeof(int))>,
                                kMaxBatch>
        control;
    const bool whole = overflow_ != nullptr;
    int interrupted = 0;
    // After a read that emptied the queue, poll says when a datagram comes, so the first
    // look is left to it; a read whose deadline has passed looks all the same. The
    // socket's first read also leaves its first look to poll, as a reply has rarely come
    // that soon, unless a request went to loopback, whose reply is mostly there by the
    // time the write returns. Either way is only one system call more or less: poll
    // reports what is queued at once, so no datagram waits.
    bool look = !emptied_ || deadline_ <= monoNow();
    if (!readYet_) {
      readYet_ = true;
      look = look || wroteLoopback_.load(std::memory_order_relaxed);
    }
    for (;;) {
      if (interrupted_.load(std::memory_order_acquire)) return Error();  // a timeout
      if (look) {
        for (std::size_t i = 0; i < count; ++i) {
          iov[i] = {iovec{slots[i].buf, slots[i].cap}, iovec{overflow_.get(), whole ? kMaxDatagram : 0}};
          hdrs[i] = mmsghdr{};
          hdrs[i].msg_hdr.msg_name = &addrs[i];
          hdrs[i].msg_hdr.msg_namelen = sizeof addrs[i];
          hdrs[i].msg_hdr.msg_iov = iov[i].data();
          hdrs[i].msg_hdr.msg_iovlen = whole ? 2 : 1;
          hdrs[i].msg_hdr.msg_control = control[i].data();
          hdrs[i].msg_hdr.msg_controllen = control[i].size();
        }
        const int n = sys().recvmmsg(fd_, hdrs.data(), static_cast<unsigned>(count), MSG_DONTWAIT,
                                     nullptr);
        if (n > 0) {
          bool unstamped = false;
          for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
            RecvSlot& slot = slots[i];
            slot.n = std::min<std::size_t>(hdrs[i].msg_len, slot.cap);
            slot.from = sourceKey(addrs[i]);
            slot.rxNs = kNoRxTime;
            slot.hopLimit = -1;
            readControl(&hdrs[i].msg_hdr, &slot);
            std::size_t header = 0;
            if (family_ == AF_INET) {
              header = removeIPv4Header(std::span<std::uint8_t>(slot.buf, slot.n));
              slot.n -= header;
            }
            slot.length = whole ? hdrs[i].msg_len - header : slot.n;
            unstamped = unstamped || slot.rxNs == kNoRxTime;
          }
          // The kernel stamps what it receives only while a socket of the system wants it,
          // from a moment after the first one asked: a datagram that came before has no
          // time. It gets the time of its read, as the kernel gives it for SO_TIMESTAMPNS.
          if (unstamped && logs_[0].on) {
            const std::int64_t now = wallNow().time_since_epoch().count();
            for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
              if (slots[i].rxNs == kNoRxTime) slots[i].rxNs = now;
            }
          }
          *filled = static_cast<std::size_t>(n);
          emptied_ = static_cast<std::size_t>(n) < count;
          return Error();
        }
        const int e = n < 0 ? errno : EAGAIN;
        if (e == EINTR && ++interrupted < kMaxEINTR) continue;
        if (e != EAGAIN && e != EWOULDBLOCK) return sysError("recvfrom", e);
        emptied_ = true;
      }
      // Nothing there: a woken read ends here, others wait for a datagram until the
      // deadline.
      const MonoTime now = monoNow();
      if (woken_.exchange(false, std::memory_order_acq_rel) || deadline_ <= now) {
        return Error();  // a timeout
      }
      timespec ts{};
      const timespec* timeout = nullptr;  // MonoTime::max(): no deadline
      if (deadline_ != MonoTime::max()) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline_ - now).count();
        ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        timeout = &ts;
      }
      pollfd pfd[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (sys().ppoll(pfd, wake_ >= 0 ? 2 : 1, timeout, nullptr) < 0) {
        if (errno != EINTR) return sysError("recvfrom", errno);
        look = true;
        continue;
      }
      if (wake_ >= 0 && (pfd[1].revents & POLLIN) != 0) {
        eventfd_t ignored;
        eventfd_read(wake_, &ignored);  // the flags say what the wake-up was for
      }
      // Transmit times wait on the error queue, which poll reports until it is read:
      // while writers write they take their own, after that they are of no use.
      if ((pfd[0].revents & (POLLERR | POLLIN)) == POLLERR && logs_[0].on) {
        if (sendTimesEnded_.load(std::memory_order_acquire)) {
          readSendTimes(fd_, nullptr, 0, nullptr);
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
      }
      // Only a datagram that poll saw is worth a look; without one, the wake-up or the
      // deadline ends the read.
      look = (pfd[0].revents & ~POLLERR) != 0;
    }
  }

  Error Close() override {
    for (int& lane : lanes_) {
      if (lane >= 0) sys().close(lane);
      lane = kUnopened;
    }
    if (wake_ >= 0) sys().close(wake_);
    wake_ = -1;
    if (fd_ < 0) return Error();
    const int rc = sys().close(fd_);
    fd_ = -1;
    return rc == 0 ? Error() : sysError("close", errno);
  }

  const std::string& Network() const override { return network_; }
  const std::string& LocalAddr() const override { return local_; }
  int Identifier() const override { return identifier_; }
  QueueCounts Drain() override { return fd_ < 0 ? QueueCounts{} : drainForAccounting(fd_); }
  QueueCounts DrainAfterEmptyRead() override {
    if (fd_ < 0) return QueueCounts{};
    QueueCounts c;
    std::int64_t queuedBytes = 0;
    memInfo(fd_, &c.kernelDrops, &queuedBytes);
    return queuedBytes > 0 ? drainForAccounting(fd_) : c;
  }

 private:
  // The send socket of |lane|; only the lane's own writer calls this for it.
  int laneSocket(std::size_t lane) {
    if (lane == 0 || lane >= lanes_.size() || !openLane_) return fd_;
    int& fd = lanes_[lane];
    if (fd == kUnopened) {
      fd = openLane_();
      if (fd < 0) fd = kUseBound;
      if (fd >= 0) logs_[lane].on = enableStamps(fd, false);  // it reads nothing
    }
    return fd == kUseBound ? fd_ : fd;
  }

  // The transmit-time log of the descriptor that |lane| writes through (0: the bound
  // socket's). Only the lane's own writer opens its socket, so this reads what it set.
  std::size_t logOf(std::size_t lane) const {
    if (lane == 0 || lane >= lanes_.size() || lanes_[lane] < 0) return 0;
    return lane;
  }

  int fd_;
  const int family_;
  const std::string network_;
  const std::string local_;
  const std::function<int()> openLane_;
  const int identifier_;
  MonoTime deadline_ = MonoTime::max();
  int wake_ = -1;  // eventfd that Wake() and Interrupt() make readable
  std::atomic<bool> woken_{false};
  std::atomic<bool> interrupted_{false};
  // The last read found the queue empty, or there was none yet (reader's).
  bool emptied_ = true;
  bool readYet_ = false;  // a read was made (reader's)
  std::atomic<bool> wroteLoopback_{false};  // a write went to a loopback address
  static constexpr int kUnopened = -1;
  static constexpr int kUseBound = -2;
  std::array<int, kWriteLanes> lanes_;
  std::array<SendLog, kWriteLanes> logs_;  // [0] the bound socket's, [k] lane k's own
  std::atomic<bool> sendTimesEnded_{false};
  // The rest of datagrams longer than a read keeps, where whole lengths are counted.
  std::unique_ptr<std::uint8_t[]> overflow_;
};

}  // namespace

std::unique_ptr<ICMPSocket> wrapICMPSocket(int fd, const SocketSpec& spec, std::string local,
                                           std::function<int()> openLane, int identifier,
                                           bool replyInfo) {
  return std::make_unique<SystemSocket>(fd, spec, std::move(local), std::move(openLane),
                                        identifier, replyInfo);
}

}  // namespace echoround::platform
