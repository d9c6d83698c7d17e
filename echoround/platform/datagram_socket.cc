#include "echoround/platform/datagram_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>


namespace echoround::platform {
namespace {

// The echo identifier of a bound datagram ICMP socket: its local port.
int identifierOf(int fd, int family) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  const std::uint16_t port = family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                               : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port;
  return ntohs(port);
}

ListenResult listenAs(Net& net, const char* network, const ListenOptions& options) {
  ListenResult r = net.Listen(network, options);
  r.network = network;
  return r;
}

}  // namespace

ListenResult listenDatagram(const std::string& network, const ListenOptions& options) {
  ListenResult r;
  const int family = network == kNetworkUDP4 ? AF_INET : AF_INET6;
  sockaddr_storage ss{};
  const socklen_t sl = localSockaddr(family, options.address, &ss);
  if (sl == 0) {
    r.err = invalidLocalAddress(options.address);
    return r;
  }
  // Refused (EACCES) where no group of the process is within net.ipv4.ping_group_range.
  // Binding draws the socket's identifier, so that it is known before the first write.
  const int fd =
      openICMPSocket(family, SOCK_DGRAM, options, ss, sl, nullptr, &r.err, &r.socketRefused);
  if (fd < 0) return r;
  r.socket = wrapICMPSocket(fd, family, network, localText(family, options.address), nullptr,
                            identifierOf(fd, family));
  return r;
}

ListenResult listenKind(Net& net, bool ipv6, SocketKind kind, const ListenOptions& options) {
  const char* raw = ipv6 ? kNetworkIPv6 : kNetworkIPv4;
  const char* datagram = ipv6 ? kNetworkUDP6 : kNetworkUDP4;
  const char* first = kind == SocketKind::kDatagram ? datagram : raw;
  if (Error err = checkListenOptions(options)) {
    ListenResult r;
    r.err = std::move(err);
    r.network = first;
    return r;
  }
  ListenResult r = listenAs(net, first, options);
  if (!r.socket && r.socketRefused && kind == SocketKind::kRawThenDatagram) {
    r = listenAs(net, datagram, options);
  }
  return r;
}

}  // namespace echoround::platform
