// What socket to open: the family and the type of an ICMP socket, with the network text
// that messages name it by. Used by the opening (open_socket.h), the sockets themselves
// and the cycle driver, which chooses the specs; tests name sockets by their texts.
#ifndef ECHOROUND_PLATFORM_SOCKET_SPEC_H_
#define ECHOROUND_PLATFORM_SOCKET_SPEC_H_

#include <cstdint>

namespace echoround::platform {

enum class Family : std::uint8_t { kIPv4, kIPv6 };

enum class SocketType : std::uint8_t {
  kRaw,       // SOCK_RAW: needs CAP_NET_RAW, sees every echo reply that reaches the host
  kDatagram,  // SOCK_DGRAM, a "ping socket": the kernel's echo identifier, its own replies
};

// One socket to open: ICMP for IPv4 (protocol 1) or ICMPv6 (protocol 58), raw or datagram.
struct SocketSpec {
  Family family = Family::kIPv4;
  SocketType type = SocketType::kRaw;
  bool operator==(const SocketSpec&) const = default;
};

// Network texts, as error texts name the sockets.
inline constexpr const char* kNetworkIPv4 = "ip4:icmp";       // raw, protocol 1
inline constexpr const char* kNetworkIPv6 = "ip6:ipv6-icmp";  // raw, protocol 58
inline constexpr const char* kNetworkUDP4 = "udp4";           // datagram ICMP
inline constexpr const char* kNetworkUDP6 = "udp6";           // datagram ICMPv6

// The network text of |spec|, for messages only: nothing is decided by it.
constexpr const char* networkText(const SocketSpec& spec) {
  if (spec.type == SocketType::kDatagram) {
    return spec.family == Family::kIPv4 ? kNetworkUDP4 : kNetworkUDP6;
  }
  return spec.family == Family::kIPv4 ? kNetworkIPv4 : kNetworkIPv6;
}

}  // namespace echoround::platform

#endif  // ECHOROUND_PLATFORM_SOCKET_SPEC_H_
