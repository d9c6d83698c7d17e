// Raw ICMP sockets. The rest of the library sees only these interfaces, so that tests can
// put a socket of their own (one that fails on purpose) in place of the system's.
#ifndef ECHOROUND_PLATFORM_ICMP_SOCKET_H_
#define ECHOROUND_PLATFORM_ICMP_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "echoround/echoround.h"
#include "echoround/platform/clock.h"
#include "echoround/platform/socket_options.h"

namespace echoround::platform {

// Writers that may use one socket at the same time; each passes its own lane number.
inline constexpr std::size_t kWriteLanes = 8;

// Network texts of the two raw sockets.
inline constexpr const char* kNetworkIPv4 = "ip4:icmp";       // protocol 1, ICMP
inline constexpr const char* kNetworkIPv6 = "ip6:ipv6-icmp";  // protocol 58, ICMPv6
// Network texts of the two datagram ICMP sockets ("ping sockets").
inline constexpr const char* kNetworkUDP4 = "udp4";
inline constexpr const char* kNetworkUDP6 = "udp6";

struct ReadResult {
  std::size_t n = 0;     // bytes stored in the buffer
  IPAddress from;        // 4 bytes on an IPv4 socket; 16 bytes and the zone on IPv6
  bool timeout = false;  // the read deadline passed first
  Error err;             // any other failure, as "recvfrom: <text>"
  bool ok() const { return !timeout && !err; }
};

// One open raw ICMP socket. WriteTo may be called from several threads at once, each
// with its own lane; the other operations from one thread at a time.
class ICMPSocket {
 public:
  virtual ~ICMPSocket() = default;

  // Writes |msg| as one datagram to |dst| (a 4-byte or IPv4-mapped address on an IPv4
  // socket; 16 bytes and an optional zone on IPv6). Returns 0 or the error number.
  // |lane| (below kWriteLanes) tells writers apart: writes on different lanes do not
  // wait for each other.
  virtual int WriteTo(const std::uint8_t* msg, std::size_t len, const IPAddress& dst,
                      std::size_t lane) = 0;
  // Readies |lane| for writing, so that its first write costs no more than the others.
  // Called by the lane's writer before it writes.
  virtual void PrepareLane(std::size_t lane) { (void)lane; }
  // Asks for room for |bytes| of received datagrams, as far as the process may; falling
  // short is no error.
  virtual void SetReceiveBuffer(std::size_t bytes) { (void)bytes; }
  // Reads made after this fail with a timeout once |deadline| has passed.
  virtual Error SetReadDeadline(MonoTime deadline) = 0;
  // Ends a read under way, and every later one, at once as if its deadline had passed.
  // May be called from any thread.
  virtual void Interrupt() {}
  // Reads one datagram into |buf|, cut to |len|. On an IPv4 socket the IPv4 header is
  // removed in place, so the buffer starts with the ICMP message.
  virtual ReadResult ReadFrom(std::uint8_t* buf, std::size_t len) = 0;
  virtual Error Close() = 0;
  // The echo identifier that the kernel puts into every request written to this socket
  // (a datagram socket's), so that its replies carry it; -1 when the requests keep their
  // own (a raw socket's).
  virtual int Identifier() const { return -1; }
  // Reads and discards what is still queued, and gives its count with the kernel's count
  // of datagrams dropped here; for a cycle's accounting, once no read is under way.
  virtual QueueCounts Drain() { return {}; }

  virtual const std::string& Network() const = 0;    // "ip4:icmp" or "ip6:ipv6-icmp"
  virtual const std::string& LocalAddr() const = 0;  // "0.0.0.0" or "::" for the any address
};

struct ListenResult {
  std::unique_ptr<ICMPSocket> socket;  // null on failure
  Error err;                           // "socket: ...", "setsockopt: ..." or "bind: ..."
  std::string network;                 // the network of the socket, or of the attempt that failed
  bool socketRefused = false;          // the socket itself was refused for lack of privilege
};

// Opens ICMP sockets.
class Net {
 public:
  virtual ~Net() = default;
  // Opens a socket for |network| (a raw or a datagram one) with |options|, bound to
  // |options.address| (empty: the any address), close-on-exec and with broadcast sends
  // allowed. Reads give echo replies only: the kernel drops every other ICMP message
  // before it is queued.
  virtual ListenResult Listen(const std::string& network, const ListenOptions& options) = 0;
};

// Wraps |fd|, an open and bound ICMP socket of |family| (AF_INET or AF_INET6), for one
// cycle; the socket owns |fd| from then on. |openLane| opens a send-only socket for
// another writer lane, or gives -1 when it cannot; without it, every lane writes through
// |fd|. |identifier| is what Identifier() gives.
std::unique_ptr<ICMPSocket> wrapICMPSocket(int fd, int family, std::string network,
                                           std::string local, std::function<int()> openLane,
                                           int identifier);

// The system's raw sockets. Lives for the whole process.
Net& systemNet();

}  // namespace echoround::platform

#endif  // ECHOROUND_PLATFORM_ICMP_SOCKET_H_
