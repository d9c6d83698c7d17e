/*
 * Opens the ICMP socket of a cycle, raw or datagram. listenKind checks the options, then makes one
 * or two attempts through the Net it is given. listenDatagram opens and binds a datagram socket,
 * reads its identifier back from the bound port and hands the descriptor to the wrapper.
 */
#include "echoround/platform/datagram_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>


namespace echoround::platform {
namespace {

// The echo identifier of a bound datagram ICMP socket: its local port.
int identifierOf(int fd, int family) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // A failure gives -1, the value Identifier() also has where requests keep their own.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  const std::uint16_t port = family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                               : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port;
  // Network to host order: port bytes 0x12 0x34 give 4660.
  return ntohs(port);
}

// Stores the name before the attempt, so a failed Listen still reports which network was tried.
Error listenAs(Net& net, const char* network, const ListenOptions& options,
               std::unique_ptr<ICMPSocket>* socket, std::string* networkOut) {
  *networkOut = network;
  return net.Listen(network, options, socket);
}

}  // namespace

Error listenDatagram(const std::string& network, const ListenOptions& options,
                     std::unique_ptr<ICMPSocket>* socket) {
  socket->reset();
  // Any name but kNetworkUDP4 is taken as IPv6.
  const int family = network == kNetworkUDP4 ? AF_INET : AF_INET6;
  sockaddr_storage ss{};
  socklen_t sl = 0;
  if (Error err = localSockaddr(family, options.address, &ss, &sl)) return err;
  // Refused (EACCES) where no group of the process is within net.ipv4.ping_group_range.
  // Binding draws the socket's identifier, so that it is known before the first write.
  int fd = -1;
  if (Error err = openICMPSocket(family, SOCK_DGRAM, options, ss, sl, nullptr, &fd)) return err;
  *socket = wrapICMPSocket(fd, family, network, localText(family, options.address), nullptr,
                           identifierOf(fd, family));
  return Error();
}

Error listenKind(Net& net, bool ipv6, SocketKind kind, const ListenOptions& options,
                 std::unique_ptr<ICMPSocket>* socket, std::string* network) {
  const char* raw = ipv6 ? kNetworkIPv6 : kNetworkIPv4;
  const char* datagram = ipv6 ? kNetworkUDP6 : kNetworkUDP4;
  const char* first = kind == SocketKind::kDatagram ? datagram : raw;
  socket->reset();
  if (Error err = checkListenOptions(options)) {
    *network = first;
    return err;
  }
  Error err = listenAs(net, first, options, socket, network);
  // Other errors end the call here. With |ipv6| and kRawThenDatagram, a refused kNetworkIPv6 is
  // followed by kNetworkUDP6, whose result replaces the first error.
  if (err && socketRefused(err) && kind == SocketKind::kRawThenDatagram) {
    err = listenAs(net, datagram, options, socket, network);
  }
  return err;
}

}  // namespace echoround::platform
