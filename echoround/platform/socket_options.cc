#include "echoround/platform/socket_options.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "echoround/address.h"
#include "echoround/platform/sys_error.h"
#include "echoround/platform/syscalls.h"

namespace echoround::platform {
namespace {

// The TTL or hop limit and the traffic class are each one byte of the IP header.
constexpr int kMaxHeaderByte = 255;

// Leaves errno as setsockopt() set it, for the caller to read at once.
int setInt(int fd, int level, int name, int value) {
  return sys().setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

Error checkListenOptions(const ListenOptions& options) {
  const bool ttlOK = options.ttl >= 0 && options.ttl <= kMaxHeaderByte;
  const bool tclassOK = options.trafficClass >= -1 && options.trafficClass <= kMaxHeaderByte;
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
    // An empty address skips the parse and keeps the zeroed bytes, which are 0.0.0.0.
    if (!address.empty() && inet_pton(AF_INET, address.c_str(), &sa->sin_addr) != 1) return invalid();
    *len = sizeof(sockaddr_in);
    return Error();
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(ss);
  sa->sin6_family = AF_INET6;
  if (!address.empty()) {
    // "fe80::1%eth0" gives percent 7: inet_pton() gets "fe80::1", zoneIndex() gets "eth0". Without
    // a '%', substr() takes the whole text.
    const std::size_t percent = address.find('%');
    if (inet_pton(AF_INET6, address.substr(0, percent).c_str(), &sa->sin6_addr) != 1) return invalid();
    if (percent != std::string::npos) {
      const std::optional<std::uint32_t> scope = zoneIndex(address.substr(percent + 1));
      // A scope of 0 would mean that no zone was given, so it is refused rather than ignored.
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
  // IPv4 also sets the don't-fragment bit; IPv6 has none, its routers never fragment.
  if (options.dontFragment &&
      (v4 ? setInt(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO)
          : setInt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, 1)) != 0) {
    return sysError("setsockopt", errno);
  }
  if (options.replyInfo &&
      setInt(fd, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_RECVTTL : IPV6_RECVHOPLIMIT, 1) != 0) {
    return sysError("setsockopt", errno);
  }
  return Error();
}

}  // namespace echoround::platform
