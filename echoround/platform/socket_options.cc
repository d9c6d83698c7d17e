#include "echoround/platform/socket_options.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "echoround/address.h"
#include "echoround/platform/sys_error.h"
#include "echoround/platform/syscalls.h"

namespace echoround::platform {
namespace {

constexpr int kMaxHops = 255;
constexpr int kMaxTrafficClass = 255;
// The most datagrams drainForAccounting reads: far more than the largest receive buffer
// of a cycle holds, so only a flood that outruns the reads meets it.
constexpr std::int64_t kMaxDrained = std::int64_t{1} << 20;
// A read interrupted by a signal is repeated, a bounded number of times.
constexpr int kMaxEINTR = 100;
// Datagrams discarded by one read of drainForAccounting.
constexpr unsigned kDrainBatch = 64;

int setInt(int fd, int level, int name, int value) {
  return sys().setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

Error checkListenOptions(const ListenOptions& options) {
  const bool ttlOK = options.ttl >= 0 && options.ttl <= kMaxHops;
  const bool tclassOK = options.trafficClass >= -1 && options.trafficClass <= kMaxTrafficClass;
  if (ttlOK && tclassOK) return Error();
  return Error(ErrorKind::kInvalidArgument, "setsockopt: " + errnoText(EINVAL), EINVAL);
}

Error localSockaddr(int family, const std::string& address, sockaddr_storage* ss,
                    socklen_t* len) {
  *ss = sockaddr_storage{};
  *len = 0;
  const auto invalid = [&] {
    return Error(ErrorKind::kInvalidArgument, "invalid local address " + address);
  };
  if (family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(ss);
    sa->sin_family = AF_INET;
    if (!address.empty() && inet_pton(AF_INET, address.c_str(), &sa->sin_addr) != 1) return invalid();
    *len = sizeof(sockaddr_in);
    return Error();
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(ss);
  sa->sin6_family = AF_INET6;
  if (!address.empty()) {
    const std::size_t percent = address.find('%');
    if (inet_pton(AF_INET6, address.substr(0, percent).c_str(), &sa->sin6_addr) != 1) return invalid();
    if (percent != std::string::npos) {
      const std::optional<std::uint32_t> scope = zoneIndex(address.substr(percent + 1));
      if (!scope || *scope == 0) return invalid();
      sa->sin6_scope_id = *scope;
    }
  }
  *len = sizeof(sockaddr_in6);
  return Error();
}

std::string localText(int family, const std::string& address) {
  if (!address.empty()) return address;
  return family == AF_INET ? "0.0.0.0" : "::";
}

Error applyListenOptions(int fd, int family, const ListenOptions& options) {
  if (!options.interface.empty()) {
    // The kernel cuts a longer name to IFNAMSIZ - 1 bytes and would bind to whatever
    // interface has the cut name; no interface has the name as given.
    if (options.interface.size() >= IFNAMSIZ ||
        options.interface.find('\0') != std::string::npos) {
      return sysError("setsockopt", ENODEV);
    }
    if (sys().setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, options.interface.c_str(),
                         static_cast<socklen_t>(options.interface.size())) != 0) {
      return sysError("setsockopt", errno);
    }
  }
  if (options.mark != 0 &&
      sys().setsockopt(fd, SOL_SOCKET, SO_MARK, &options.mark, sizeof options.mark) != 0) {
    return sysError("setsockopt", errno);
  }
  const bool v4 = family == AF_INET;
  if (options.ttl != 0) {
    // Unicast and broadcast requests take the first, multicast ones the second.
    if (setInt(fd, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_TTL : IPV6_UNICAST_HOPS,
               options.ttl) != 0 ||
        setInt(fd, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_MULTICAST_TTL : IPV6_MULTICAST_HOPS,
               options.ttl) != 0) {
      return sysError("setsockopt", errno);
    }
  }
  if (options.trafficClass >= 0 &&
      setInt(fd, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_TOS : IPV6_TCLASS,
             options.trafficClass) != 0) {
    return sysError("setsockopt", errno);
  }
  return Error();
}

Error openICMPSocket(int family, int type, const ListenOptions& options,
                     const sockaddr_storage& local, socklen_t localLen, bool (*filter)(int fd),
                     int* fd) {
  const int protocol = family == AF_INET ? static_cast<int>(IPPROTO_ICMP)
                                         : static_cast<int>(IPPROTO_ICMPV6);
  *fd = sys().socket(family, type | SOCK_CLOEXEC, protocol);
  if (*fd < 0) return sysError("socket", errno);
  Error err;
  const int on = 1;
  if (sys().setsockopt(*fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    err = sysError("setsockopt", errno);
  } else if (Error optionErr = applyListenOptions(*fd, family, options)) {
    err = std::move(optionErr);
  } else {
    if (filter != nullptr) filter(*fd);
    // Without the kernel's receive times, reply processing reads the clock itself.
    sys().setsockopt(*fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    if (sys().bind(*fd, reinterpret_cast<const sockaddr*>(&local), localLen) != 0) {
      err = sysError("bind", errno);
    }
  }
  if (err) {
    sys().close(*fd);
    *fd = -1;
  }
  return err;
}

bool socketRefused(const Error& err) {
  return err.IsPermissionDenied() && err.Text().rfind("socket: ", 0) == 0;
}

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
  for (int interrupted = 0; c.queued < kMaxDrained;) {
    const int n = sys().recvmmsg(fd, hdrs.data(), kDrainBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n > 0) {
      c.queued += n;
    } else if (n == 0 || errno != EINTR || ++interrupted >= kMaxEINTR) {
      break;  // nothing left (EAGAIN), or a failure that ends the count
    }
  }
  // The same count that SO_RXQ_OVFL hands over with each read, here as it stands at the
  // end, including the datagrams dropped after the last read.
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (sys().getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) == 0 &&
      len > SK_MEMINFO_DROPS * sizeof info[0]) {
    c.kernelDrops = info[SK_MEMINFO_DROPS];
  }
  return c;
}

}  // namespace echoround::platform
