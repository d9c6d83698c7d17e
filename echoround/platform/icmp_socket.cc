#include "echoround/platform/icmp_socket.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <linux/filter.h>
#include <netinet/icmp6.h>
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

#include "echoround/address.h"
#include "echoround/echo.h"
#include "echoround/platform/datagram_socket.h"
#include "echoround/platform/sys_error.h"
#include "echoround/platform/syscalls.h"

namespace echoround::platform {
namespace {

// A system call interrupted by a signal is repeated, a bounded number of times.
constexpr int kMaxEINTR = 100;
// The most receive buffer a cycle asks for.
constexpr std::size_t kMaxReceiveBuffer = 64u << 20;

// Keeps only echo replies (ICMP type 0) on an IPv4 raw socket, whose datagrams start
// with the IPv4 header.
bool keepEchoRepliesV4(int fd) {
  sock_filter code[] = {
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),     // x = IPv4 header length
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),      // a = first byte behind it: the type
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),      // echo reply: keep it whole
      BPF_STMT(BPF_RET | BPF_K, 0),               // anything else: drop
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  return sys().setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

bool keepEchoRepliesV6(int fd) {
  icmp6_filter filter;
  ICMP6_FILTER_SETBLOCKALL(&filter);
  ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
  return sys().setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) == 0;
}

// A socket that only sends: the kernel would otherwise queue a copy of every ICMP
// message to it as well.
bool dropEverything(int fd) {
  sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
  sock_fprog prog{1, code};
  return sys().setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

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

// The socket of a cycle. Reads come from the socket that was opened and bound, and so do
// the writes of lane 0. Every other lane writes through a send-only socket of its own,
// opened when the lane is first used, so that parallel writers do not queue behind each
// other, nor behind the kernel's delivery of replies, on the one socket's lock. A lane
// whose socket cannot be opened, and every lane of a socket without lane opener (a
// datagram socket, whose replies go to the socket that sent), writes through the bound
// socket.
class RawSocket final : public ICMPSocket {
 public:
  RawSocket(int fd, int family, std::string network, std::string local,
            std::function<int()> openLane, int identifier)
      : fd_(fd), family_(family), network_(std::move(network)), local_(std::move(local)),
        openLane_(std::move(openLane)), identifier_(identifier) {
    lanes_.fill(kUnopened);
    // Without it an interrupted read still ends by its deadline, only later.
    wake_ = sys().eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~RawSocket() override { Close(); }

  int WriteTo(const std::uint8_t* msg, std::size_t len, const IPAddress& dst,
              std::size_t lane) override {
    sockaddr_storage ss{};
    socklen_t sl;
    if (family_ == AF_INET) {
      auto v4 = ipv4Form(dst.ip);
      if (!v4) return EAFNOSUPPORT;
      sl = fillSockaddr(AF_INET, v4->data(), 0, &ss);
    } else {
      if (dst.ip.size() != 16) return EAFNOSUPPORT;
      unsigned scope = 0;
      if (!dst.zone.empty()) {
        scope = if_nametoindex(dst.zone.c_str());
        if (scope == 0) {
          char* end = nullptr;
          const unsigned long n = std::strtoul(dst.zone.c_str(), &end, 10);
          if (end == nullptr || *end != '\0' || n == 0 || n > 0xffffffffUL) return ENXIO;
          scope = static_cast<unsigned>(n);
        }
      }
      sl = fillSockaddr(AF_INET6, dst.ip.data(), scope, &ss);
    }
    const int fd = laneSocket(lane);  // opens it if PrepareLane was not called
    for (int i = 0; i < kMaxEINTR; ++i) {
      if (sys().sendto(fd, msg, len, 0, reinterpret_cast<sockaddr*>(&ss), sl) >= 0) return 0;
      if (errno != EINTR) return errno;
    }
    return EINTR;
  }

  void PrepareLane(std::size_t lane) override { laneSocket(lane); }

  void SetReceiveBuffer(std::size_t bytes) override {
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

  Error SetReadDeadline(MonoTime deadline) override {
    deadline_ = deadline;
    return Error();
  }

  void Interrupt() override {
    interrupted_.store(true, std::memory_order_release);
    if (wake_ >= 0) eventfd_write(wake_, 1);
  }

  ReadResult ReadFrom(std::uint8_t* buf, std::size_t len) override {
    ReadResult r;
    int interrupted = 0;
    for (;;) {
      if (interrupted_.load(std::memory_order_acquire)) {
        r.timeout = true;
        return r;
      }
      sockaddr_storage ss{};
      socklen_t sl = sizeof ss;
      const ssize_t n = sys().recvfrom(fd_, buf, len, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&ss), &sl);
      if (n >= 0) {
        r.n = static_cast<std::size_t>(n);
        r.from = sourceAddress(ss);
        if (family_ == AF_INET) removeIPv4Header(std::span<std::uint8_t>(buf, len));
        return r;
      }
      const int e = errno;
      if (e == EINTR && ++interrupted < kMaxEINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) {
        r.err = sysError("recvfrom", e);
        return r;
      }
      // Nothing there yet: wait for a datagram until the deadline.
      const auto left = deadline_ - monoNow();
      if (left <= std::chrono::nanoseconds::zero()) {
        r.timeout = true;
        return r;
      }
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      pollfd pfd[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (sys().ppoll(pfd, wake_ >= 0 ? 2 : 1, &ts, nullptr) < 0 && errno != EINTR) {
        r.err = sysError("recvfrom", errno);
        return r;
      }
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

 private:
  // The send socket of |lane|; only the lane's own writer calls this for it.
  int laneSocket(std::size_t lane) {
    if (lane == 0 || lane >= lanes_.size() || !openLane_) return fd_;
    int& fd = lanes_[lane];
    if (fd == kUnopened) {
      fd = openLane_();
      if (fd < 0) fd = kUseBound;
    }
    return fd == kUseBound ? fd_ : fd;
  }

  IPAddress sourceAddress(const sockaddr_storage& ss) const {
    IPAddress a;
    if (ss.ss_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sa->sin_addr);
      a.ip.assign(b, b + 4);
    } else if (ss.ss_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sa->sin6_addr);
      a.ip.assign(b, b + 16);
      // The kernel sets a scope only for scoped (link-local) sources: the receiving
      // interface, written as its name, or its index when it has none.
      if (sa->sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        if (if_indextoname(sa->sin6_scope_id, name) != nullptr) {
          a.zone = name;
        } else {
          a.zone = std::to_string(sa->sin6_scope_id);
        }
      }
    }
    return a;
  }

  int fd_;
  const int family_;
  const std::string network_;
  const std::string local_;
  const std::function<int()> openLane_;
  const int identifier_;
  MonoTime deadline_ = MonoTime::max();
  int wake_ = -1;  // eventfd that Interrupt() makes readable
  std::atomic<bool> interrupted_{false};
  static constexpr int kUnopened = -1;
  static constexpr int kUseBound = -2;
  std::array<int, kWriteLanes> lanes_;
};

class SystemNet final : public Net {
 public:
  ListenResult Listen(const std::string& network, const ListenOptions& options) override {
    if (network == kNetworkUDP4 || network == kNetworkUDP6) return listenDatagram(network, options);
    ListenResult r;
    int family;
    if (network == kNetworkIPv4) {
      family = AF_INET;
    } else if (network == kNetworkIPv6) {
      family = AF_INET6;
    } else {
      r.err = Error(ErrorKind::kInvalidArgument, "unknown network " + network);
      return r;
    }
    sockaddr_storage ss{};
    const socklen_t sl = localSockaddr(family, options.address, &ss);
    if (sl == 0) {
      r.err = invalidLocalAddress(options.address);
      return r;
    }
    // Only echo replies are of use to a reader.
    const int fd = openICMPSocket(family, SOCK_RAW, options, ss, sl,
                                  family == AF_INET ? keepEchoRepliesV4 : keepEchoRepliesV6,
                                  &r.err, &r.socketRefused);
    if (fd < 0) return r;
    // A writer lane's send-only socket has the same settings, so that its requests leave
    // like those of the bound socket; a lane without one writes through the bound socket.
    auto openLane = [family, options, ss, sl] {
      Error ignored;
      bool refused;
      const int lane = openICMPSocket(family, SOCK_RAW, options, ss, sl, nullptr, &ignored, &refused);
      if (lane >= 0 && !dropEverything(lane)) {
        sys().close(lane);
        return -1;
      }
      return lane;
    };
    r.socket = wrapICMPSocket(fd, family, network, localText(family, options.address),
                              std::move(openLane), -1);
    return r;
  }
};

}  // namespace

std::unique_ptr<ICMPSocket> wrapICMPSocket(int fd, int family, std::string network,
                                           std::string local, std::function<int()> openLane,
                                           int identifier) {
  return std::make_unique<RawSocket>(fd, family, std::move(network), std::move(local),
                                     std::move(openLane), identifier);
}

Net& systemNet() {
  static SystemNet* net = new SystemNet;  // lives for the whole process
  return *net;
}

}  // namespace echoround::platform
