// Datagram ICMP sockets ("ping sockets"), which need no privilege where the system admits
// the process's group, and the choice between them and raw sockets.
#ifndef ECHOROUND_PLATFORM_DATAGRAM_SOCKET_H_
#define ECHOROUND_PLATFORM_DATAGRAM_SOCKET_H_

#include <memory>
#include <string>

#include "echoround/echoround.h"
#include "echoround/platform/icmp_socket.h"

namespace echoround::platform {

// Opens a datagram ICMP socket for |network| (kNetworkUDP4 or kNetworkUDP6) with
// |options|, bound to |options.address|. The kernel gives it an echo identifier of its
// own (Identifier()), puts it into every request written to it and hands it only the
// echo replies that carry it, without their IP header. Sets |*socket| to the socket, or
// gives the failure and leaves it null.
Error listenDatagram(const std::string& network, const ListenOptions& options,
                     std::unique_ptr<ICMPSocket>* socket);

// Opens the cycle's socket of |kind| for IPv4 (or IPv6 when |ipv6|) through |net|:
// raw, datagram, or raw and, when the raw socket is refused for lack of privilege,
// datagram. Settings out of range fail before any socket is opened. Sets |*socket| to
// the socket opened, or gives the failure and leaves it null; sets |*network| to the
// network of the socket opened, or of the last attempt.
Error listenKind(Net& net, bool ipv6, SocketKind kind, const ListenOptions& options,
                 std::unique_ptr<ICMPSocket>* socket, std::string* network);

}  // namespace echoround::platform

#endif  // ECHOROUND_PLATFORM_DATAGRAM_SOCKET_H_
