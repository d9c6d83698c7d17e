// An open ICMP socket of a cycle, raw or datagram: the interface the rest of the library
// sees (so that tests can put a socket of their own, one that fails on purpose, in its
// place), and the system's implementation behind it. Opening one is open_socket.h's.
#ifndef ECHOROUND_PLATFORM_ICMP_SOCKET_H_
#define ECHOROUND_PLATFORM_ICMP_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "echoround/address.h"
#include "echoround/echoround.h"
#include "echoround/platform/clock.h"
#include "echoround/platform/socket_spec.h"

namespace echoround::platform {

// Writers that may use one socket at the same time; each passes its own lane number.
inline constexpr std::size_t kWriteLanes = 8;

// A receive time that the kernel did not give.
inline constexpr std::int64_t kNoRxTime = INT64_MIN;

// One slot of a batch read.
struct RecvSlot {
  std::uint8_t* buf = nullptr;  // in: room for one datagram
  std::size_t cap = 0;          // in: its size; a longer datagram is cut to it
  std::size_t n = 0;            // out: bytes of the ICMP message (IPv4 header removed)
  AddrKey from;                 // out: the source (with the receiving interface when scoped)
  std::int64_t rxNs = kNoRxTime;  // out: the kernel's receive time, ns since the epoch
  // out, from a socket opened with ListenOptions::replyInfo (others give -1 and n): the
  // datagram's TTL or hop limit, -1 when the kernel gave none, and the whole length of
  // its ICMP message, also of the part beyond |cap| that was not kept
  int hopLimit = -1;
  std::size_t length = 0;
};

// One datagram of a batch write.
struct SendSlot {
  const std::uint8_t* msg = nullptr;
  std::size_t len = 0;
  const AddrKey* dst = nullptr;
  std::uint32_t tag = 0;  // the caller's number for it, as its transmit time names it
};

// The time the kernel handed a written datagram to the network device, ns since the
// epoch (wall clock, as receive times are), with the tag of its SendSlot.
struct SendTime {
  std::uint32_t tag = 0;
  std::int64_t ns = 0;
};

// What a socket has to say for the accounting of a cycle at its end.
struct QueueCounts {
  std::int64_t queued = 0;       // datagrams still waiting to be read
  std::int64_t kernelDrops = 0;  // datagrams the kernel dropped for lack of buffer space
};

// One open ICMP socket. Write may be called from several threads at once, each
// with its own lane; the other operations from one thread at a time, except Wake and
// Interrupt, which any thread may call. A call that can fail gives an Error (none on
// success) and hands what it has to give back through its out-parameters.
class ICMPSocket {
 public:
  virtual ~ICMPSocket() = default;

  // Writes each message as one datagram to its destination (IPv4 on an IPv4 socket;
  // IPv6 with its scope on an IPv6 socket), in order, and stops at the first that fails.
  // |lane| (below kWriteLanes) tells writers apart: writes on different lanes do not
  // wait for each other. Sets |*sent| to the datagrams written, from the first on; when
  // it falls short of |count|, gives the error of the next one, "sendto: <text>".
  virtual Error Write(const SendSlot* slots, std::size_t count, std::size_t lane,
                      std::size_t* sent) = 0;
  // Appends the transmit times that the kernel has by now for datagrams that |lane|
  // wrote, each at most once. Datagrams whose time the kernel gives late, or not at all,
  // or that a lane wrote through a socket that another lane wrote through as well, get
  // none. Called by the lane's writer, or by any thread once no writer writes.
  virtual void TakeSendTimes(std::size_t lane, std::vector<SendTime>* out) {
    (void)lane;
    (void)out;
  }
  // True when the kernel gives the transmit times of what |lane| writes, so that its
  // requests' data need not carry exact ones.
  virtual bool GivesSendTimes(std::size_t lane) {
    (void)lane;
    return false;
  }
  // Called once no more writes come: transmit times still to come are discarded.
  virtual void EndSendTimes() {}
  // Opens a send-only descriptor of this socket's own for writer lane |lane| (1 and up),
  // as a raw socket has one per lane; true when the lane then writes through it. False
  // for a socket without such descriptors (a datagram socket, whose replies come back to
  // the socket that sent the request), whose lanes all write through it. Called by the
  // cycle driver before the send step.
  virtual bool OpenLane(std::size_t lane) {
    (void)lane;
    return false;
  }
  // Asks for room for |bytes| of received datagrams, as far as the process may; falling
  // short is no error.
  virtual void SetReceiveBuffer(std::size_t bytes) { (void)bytes; }
  // How full the receive buffer is, from 0 (empty, or not known) to 1 (full: the kernel
  // drops what comes). May be called from any thread.
  virtual double ReceiveBacklog() { return 0; }
  // Reads made after this fail with a timeout once |deadline| has passed.
  virtual void SetReadDeadline(MonoTime deadline) = 0;
  // Makes Wake() and Interrupt() end a read under way at once (see Wakeable), where the
  // system can; called before the socket's reader starts. Until then only Unblock() does.
  virtual void EnableWakeUps() {}
  // Makes a read under way, or else the next one, look once more for datagrams and then
  // end with a timeout instead of waiting on. May be called from any thread.
  virtual void Wake() {}
  // Ends a read under way, or else the next one, with a timeout at once, for the end of
  // the reads: later reads still take what is queued, but the socket may receive nothing
  // more. May be called from any thread, also from a signal handler.
  virtual void Unblock() { Wake(); }
  // True when Wake() and Interrupt() end a read under way at once (not only at its
  // deadline), so that a reader need not wake up by itself to look for them.
  virtual bool Wakeable() const { return false; }
  // Ends a read under way, and every later one, at once as if its deadline had passed.
  // May be called from any thread.
  virtual void Interrupt() {}
  // Reads up to |count| datagrams: waits until the deadline for the first, then takes
  // those already queued. On an IPv4 socket the IPv4 header is removed in place, so each
  // buffer starts with the ICMP message. Sets |*filled| to the slots filled, at least one
  // on success. A read that ends with a timeout (nothing came before the deadline, or it
  // was woken or interrupted) gives no error and |*filled| 0; any other failure gives
  // "recvfrom: <text>".
  virtual Error Read(RecvSlot* slots, std::size_t count, std::size_t* filled) = 0;
  virtual Error Close() = 0;
  // The echo identifier that the kernel puts into every request written to this socket
  // (a datagram socket's), so that its replies carry it; -1 when the requests keep their
  // own (a raw socket's).
  virtual int Identifier() const { return -1; }
  // Reads and discards what is still queued, and gives its count with the kernel's count
  // of datagrams dropped here; for a cycle's accounting, once no read is under way.
  virtual QueueCounts Drain() { return {}; }
  // The same where the reads have just found the queue empty: the kernel's count of
  // what is queued is asked first, and only what it shows is read.
  virtual QueueCounts DrainAfterEmptyRead() { return Drain(); }

  virtual const std::string& Network() const = 0;    // "ip4:icmp", "udp6", ... (messages)
  virtual const std::string& LocalAddr() const = 0;  // "0.0.0.0" or "::" for the any address
};

// Wraps |fd|, an open and bound ICMP socket of |spec|, for one cycle; the socket owns
// |fd| from then on. |local| is its local address text. |openLane| opens a send-only
// socket for another writer lane (OpenLane, or a lane's first write without it), or
// gives -1 when it cannot; without it, every lane writes through |fd|. |identifier| is what Identifier() gives.
// |replyInfo|: |fd| was opened with ListenOptions::replyInfo (it gives each datagram's
// TTL or hop limit), so reads count the whole length of long datagrams too.
std::unique_ptr<ICMPSocket> wrapICMPSocket(int fd, const SocketSpec& spec, std::string local,
                                           std::function<int()> openLane, int identifier,
                                           bool replyInfo);

}  // namespace echoround::platform

#endif  // ECHOROUND_PLATFORM_ICMP_SOCKET_H_
