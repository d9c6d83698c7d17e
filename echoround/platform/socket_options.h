// The settings of a cycle's sockets beyond their spec (local address, interface, TTL,
// traffic class, mark, don't-fragment, the replies' TTL): their check, the local address they stand for, and setting them
// on a descriptor. Used by the opening (open_socket.cc) and the cycle driver.
#ifndef ECHOROUND_PLATFORM_SOCKET_OPTIONS_H_
#define ECHOROUND_PLATFORM_SOCKET_OPTIONS_H_

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "echoround/echoround.h"

namespace echoround::platform {

// How a cycle's socket is opened, beyond its network. The defaults change nothing.
struct ListenOptions {
  std::string address;     // local address text; empty: the any address
  std::string interface;   // interface to bind to (SO_BINDTODEVICE); empty: none
  int ttl = 0;             // IP_TTL / IPV6_UNICAST_HOPS, 1 to 255; 0: the system's default
  int trafficClass = -1;   // IP_TOS / IPV6_TCLASS, 0 to 255; -1: the system's default
  std::uint32_t mark = 0;  // SO_MARK; 0: none
  // IP_MTU_DISCOVER with IP_PMTUDISC_DO / IPV6_DONTFRAG: never fragment a request, so
  // that one too large for the path fails its write with EMSGSIZE
  bool dontFragment = false;
  // IP_RECVTTL / IPV6_RECVHOPLIMIT: each read also gives the datagram's TTL or hop limit
  // and its whole length (see RecvSlot)
  bool replyInfo = false;
};

// "setsockopt: invalid argument" (kind kInvalidArgument, EINVAL) when the TTL or the
// traffic class is out of range, as the kernel would refuse it; otherwise none.
Error checkListenOptions(const ListenOptions& options);

// Fills |ss| with the local socket address of |family| that |address| stands for (port
// 0; the any address when it is empty; for IPv6 an optional "%zone", an interface name or
// index, as the scope) and sets |*len| to its length; when |address| is no such address,
// gives "invalid local address <address>" (kind kInvalidArgument).
Error localSockaddr(int family, const std::string& address, sockaddr_storage* ss,
                    socklen_t* len);

// The local address text of a socket bound to |address|: |address| itself, or for the
// empty one the any address of |family|, "0.0.0.0" or "::".
std::string localText(int family, const std::string& address);

// Sets the interface, mark, TTL, traffic class, don't-fragment and the replies' TTL of
// |options| on |fd|, a socket of |family|, each only where it is set; gives the first
// failure, "setsockopt: <text>".
Error applyListenOptions(int fd, int family, const ListenOptions& options);

}  // namespace echoround::platform

#endif  // ECHOROUND_PLATFORM_SOCKET_OPTIONS_H_
