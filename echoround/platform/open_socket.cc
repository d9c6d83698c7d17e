#include "echoround/platform/open_socket.h"

#include <linux/filter.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <utility>

#include "echoround/platform/sys_error.h"
#include "echoround/platform/syscalls.h"

namespace echoround::platform {
namespace {

int domainOf(Family family) { return family == Family::kIPv4 ? AF_INET : AF_INET6; }

// ICMP_FILTER (IPv4) and ICMP6_FILTER are checked before the kernel clones a datagram
// for a raw socket, so a socket pays nothing for the types they block. The IPv4 filter
// covers types 0 to 31 only; a classic socket filter, which runs after the clone, drops
// the rest.
bool filterICMPTypes(int fd, std::uint32_t blocked) {
  return sys().setsockopt(fd, SOL_RAW, ICMP_FILTER, &blocked, sizeof blocked) == 0;
}

// Keeps only echo replies (ICMP type 0) on an IPv4 raw socket, whose datagrams start
// with the IPv4 header. Types above 31, which the type filter lets through, are rare
// enough for reply processing to drop them; a socket filter is attached only where the
// type filter cannot be.
bool keepEchoRepliesV4(int fd) {
  if (filterICMPTypes(fd, ~(std::uint32_t{1} << ICMP_ECHOREPLY))) return true;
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
bool dropEverything(int fd, int family) {
  if (family == AF_INET6) {
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    return sys().setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) == 0;
  }
  filterICMPTypes(fd, ~std::uint32_t{0});
  sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
  sock_fprog prog{1, code};
  return sys().setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

// The echo identifier of a bound datagram ICMP socket: its local port.
int identifierOf(int fd, int family) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  const std::uint16_t port = family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                               : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port;
  return ntohs(port);
}

// The steps of opening one socket of |family| and |type|, in order: socket() close-on-exec,
// broadcast sends, |options|, |filter| unless null (a failed filter only costs time),
// bind() to |local|. Sets |*fd| to the descriptor, or closes it, sets it to -1, gives the
// error and sets |*failed| to its step. IPv6 has no broadcast, so only an IPv4 socket
// asks to send to broadcast addresses.
Error openFD(int family, int type, const ListenOptions& options, const sockaddr_storage& local,
             socklen_t localLen, bool (*filter)(int fd), int* fd, OpenStep* failed) {
  const int protocol = family == AF_INET ? static_cast<int>(IPPROTO_ICMP)
                                         : static_cast<int>(IPPROTO_ICMPV6);
  *fd = sys().socket(family, type | SOCK_CLOEXEC, protocol);
  if (*fd < 0) {
    *failed = OpenStep::kSocket;
    return sysError("socket", errno);
  }
  Error err;
  const int on = 1;
  if (family == AF_INET && sys().setsockopt(*fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    *failed = OpenStep::kOption;
    err = sysError("setsockopt", errno);
  } else if (Error optionErr = applyListenOptions(*fd, family, options)) {
    *failed = OpenStep::kOption;
    err = std::move(optionErr);
  } else {
    if (filter != nullptr) filter(*fd);
    // The kernel's stamps are asked for once the socket is wrapped (icmp_socket.cc).
    if (sys().bind(*fd, reinterpret_cast<const sockaddr*>(&local), localLen) != 0) {
      *failed = OpenStep::kBind;
      err = sysError("bind", errno);
    }
  }
  if (err) {
    sys().close(*fd);
    *fd = -1;
  }
  return err;
}

class SystemNet final : public Net {
 public:
  Error Listen(const SocketSpec& spec, const ListenOptions& options,
               std::unique_ptr<ICMPSocket>* socket, OpenStep* failed) override {
    socket->reset();
    *failed = OpenStep::kNone;
    const int family = domainOf(spec.family);
    sockaddr_storage ss{};
    socklen_t sl = 0;
    if (Error err = localSockaddr(family, options.address, &ss, &sl)) {
      *failed = OpenStep::kAddress;
      return err;
    }
    const std::string local = localText(family, options.address);
    int fd = -1;
    if (spec.type == SocketType::kDatagram) {
      // Refused (EACCES) where no group of the process is within
      // net.ipv4.ping_group_range. Binding draws the socket's identifier, so that it is
      // known before the first write. The kernel hands such a socket only its own echo
      // replies, without their IP header, so it has no send-only lane sockets: a reply
      // comes back to the socket that sent the request (the cycle driver opens one such
      // socket per writer lane instead).
      if (Error err = openFD(family, SOCK_DGRAM, options, ss, sl, nullptr, &fd, failed)) return err;
      *socket = wrapICMPSocket(fd, spec, local, nullptr, identifierOf(fd, family), options.replyInfo);
      return Error();
    }
    // Only echo replies are of use to a reader.
    if (Error err = openFD(family, SOCK_RAW, options, ss, sl,
                           family == AF_INET ? keepEchoRepliesV4 : keepEchoRepliesV6, &fd,
                           failed)) {
      return err;
    }
    // A writer lane's send-only socket has the same settings, so that its requests leave
    // like those of the bound socket; a lane without one writes through the bound socket.
    auto openLane = [family, options, ss, sl] {
      int lane = -1;
      OpenStep ignored;
      openFD(family, SOCK_RAW, options, ss, sl, nullptr, &lane, &ignored);  // -1 on failure
      if (lane >= 0 && !dropEverything(lane, family)) {
        sys().close(lane);
        return -1;
      }
      return lane;
    };
    *socket = wrapICMPSocket(fd, spec, local, std::move(openLane), -1, options.replyInfo);
    return Error();
  }
};

}  // namespace

Net& systemNet() {
  static SystemNet* net = new SystemNet;  // lives for the whole process
  return *net;
}

}  // namespace echoround::platform
