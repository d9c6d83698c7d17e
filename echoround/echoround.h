// echoround: pings a set of IPv4 and IPv6 hosts in cycles over raw ICMP sockets.
//
// A Pinger holds a set of targets. Each call of Run() is one ping cycle: it opens raw
// ICMP sockets, sends one echo request to every target, waits MaxRTT for the replies,
// reports the first reply of each target through OnRecv, calls OnIdle at the end of the
// window and closes the sockets again. Nothing of a Pinger holds a system resource
// between cycles.
//
// Raw ICMP sockets need root or the capability CAP_NET_RAW; without it every Run()
// returns the socket error. Datagram ICMP sockets ("ping sockets", see Sockets) need no
// capability where the system admits the process's group to them.
//
// Every raw ICMP socket on a host receives every echo reply that reaches the host, so
// each running cycle also reads the replies meant for other pingers (they are told apart
// and ignored). With hundreds of cycles running at once, their sockets' receive buffers
// can overflow and replies be lost; Stats() shows such losses as kernel drops, and
// datagram sockets, which get only their own replies, avoid them.
#ifndef ECHOROUND_ECHOROUND_H_
#define ECHOROUND_ECHOROUND_H_

#include <array>
#include <atomic>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Marks the public API: the shared library is built with hidden visibility and exports
// what carries this mark (for a class, all its members) and nothing else.
#define ECHOROUND_EXPORT __attribute__((visibility("default")))

namespace echoround {

// Round-trip times and MaxRTT: a signed 64-bit count of nanoseconds.
using Duration = std::chrono::nanoseconds;

struct TargetKey;

// An address record: 4 bytes for IPv4, 16 bytes for IPv6 and for the IPv4-mapped form
// (::ffff:a.b.c.d), which counts as IPv4 everywhere. A record of any other length
// belongs to no family.
struct ECHOROUND_EXPORT IPAddress {
  std::vector<std::uint8_t> ip;
  // IPv6 zone: an interface name, or its index in decimal (a zone of digits only is an
  // index; any other text, "2x" too, is a name). Empty when none. A Pinger counts the
  // zone only on a scoped address (link-local fe80::/10, interface- and link-local
  // multicast); elsewhere it is no part of the target.
  std::string zone;

  // The address text: dotted decimal for a 4-byte or IPv4-mapped address, otherwise
  // compressed lowercase hex ("2001:db8::1"); "%zone" is appended when there is a zone.
  // An address of another length gives "?" followed by its bytes in hex.
  std::string String() const;

  // True when a Pinger pings this address over IPv4: 4 bytes, or 16 in the IPv4-mapped
  // form.
  bool IsIPv4() const;
  // Sets |*key| to the key under which a Pinger keeps this address as a target (see
  // TargetKey) and returns true. Returns false, with |*key| unchanged, for an address
  // that a Pinger keeps by its text alone and never sends to: of no family, or scoped
  // without a zone or with a zone that names no interface now (a zone's name is looked
  // up in the system, as AddIPAddr does).
  bool Key(TargetKey* key) const;
};

// The key under which a Pinger keeps a target: two addresses are one target of a Pinger
// exactly when their keys are equal (see AddIPAddr). Ordered, so that keys can be sorted.
struct TargetKey {
  std::array<std::uint8_t, 16> IP{};  // IPv4 in the IPv4-mapped form ::ffff:a.b.c.d
  std::uint32_t Scope = 0;            // interface index of a scoped address, else 0
  auto operator<=>(const TargetKey&) const = default;
};

// What went wrong, for a program that branches on an error without reading its text.
enum class ErrorKind {
  kNone,             // No error; also an error that a program made from a text alone.
  kPermission,       // The system refused a socket or one of its settings for lack of
                     // privilege (EPERM or EACCES): no CAP_NET_RAW for raw sockets, a group
                     // outside net.ipv4.ping_group_range for datagram ones, no
                     // CAP_NET_ADMIN for a Mark.
  kSocket,           // Any other failure to open or set up a cycle's socket (an interface
                     // that does not exist, a Source that is not local), or a failed write.
  kRead,             // A read of a cycle's socket failed; the cycle ended early.
  kInvalidArgument,  // A setting out of range (MaxRTT, TTL, TrafficClass, a Source that is
                     // no address), or Run() called while another Run() of its Pinger runs.
  kEncode,           // An echo request too large for one datagram (Size).
  kTooBig,           // A request larger than the path's MTU, which the kernel would not
                     // fragment (DontFragment): a failed write, "sendto: message too
                     // long" (EMSGSIZE).
};

// None, or an error that has a text, a kind and, where a system call failed, the system's
// error number. Returned by value; never thrown.
class ECHOROUND_EXPORT Error {
 public:
  Error() = default;  // None.
  // An error with |text|, of kind kNone and without an error number.
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}
  // An error with |text| of |kind|; |errnum| is the system's error number, or 0.
  Error(ErrorKind kind, std::string text, int errnum = 0)
      : text_(std::move(text)), set_(true), kind_(kind), errno_(errnum) {}

  explicit operator bool() const { return set_; }     // True when there is an error.
  const std::string& Text() const { return text_; }   // Empty for none.
  ErrorKind Kind() const { return kind_; }            // kNone for none.
  // The error number of the system call that failed (EPERM, ENODEV, ...); 0 when none did.
  int Errno() const { return errno_; }
  // True when the system refused for lack of privilege (kind kPermission).
  bool IsPermissionDenied() const { return kind_ == ErrorKind::kPermission; }

 private:
  std::string text_;
  bool set_ = false;
  ErrorKind kind_ = ErrorKind::kNone;
  int errno_ = 0;
};

// The kind of ICMP socket that a cycle opens, for each family that has a target. A cycle
// of up to a few hundred targets opens one socket per such family. A larger one writes
// through up to 8 lanes, each with a socket of its own: with raw sockets the first
// socket reads every reply and the others only write; with datagram sockets, which see
// only their own replies, each socket also has a receiver with a wake-up descriptor.
// So a cycle holds at most 9 descriptors per family with raw sockets and 16 with
// datagram sockets.
enum class SocketKind {
  // Raw ICMP sockets (network texts "ip4:icmp" and "ip6:ipv6-icmp"). They need root or
  // CAP_NET_RAW; they see every echo reply that reaches the host, and the requests carry
  // the Pinger's own echo identifier.
  kRaw,
  // Datagram ICMP sockets, "ping sockets" ("udp4" and "udp6"). They need no capability,
  // but a group of the process (real or supplementary) within the range of the
  // net.ipv4.ping_group_range setting of the process's network namespace (it covers
  // IPv6 as well; most systems admit no group by default). The kernel owns the echo
  // identifier of such a socket and hands it only the echo replies that carry it.
  kDatagram,
  // Raw sockets, or datagram sockets where raw ones are refused for lack of privilege.
  kRawThenDatagram,
};

// The counts of one cycle, from Pinger::Stats(). Every packet the cycle's sockets
// received is counted once: in one of Reported, NotTarget, NotEchoReply, Duplicate and
// Unreadable when it was processed, in LeftQueued when it was not, or in KernelDrops when
// the kernel had no room for it. So a target's reply that came in time is Reported,
// Duplicate, LeftQueued or in KernelDrops, and a loss that none of these shows was the
// network's. Sent + WriteErrors is the number of requests the send step built, plus the
// scoped targets that name no interface (see AddIPAddr).
struct CycleStats {
  std::int64_t Sent = 0;          // Echo requests written.
  std::int64_t WriteErrors = 0;   // Writes that failed, and scoped targets that name no
                                  // interface (each one passed to OnSendError).
  std::int64_t Reported = 0;      // Replies reported (OnRecv called, when it is set).
  std::int64_t ZeroRTT = 0;       // Of Reported: targets that got only replies that are
                                  // not their own (see OnRecv), reported with a round
                                  // trip of 0 when the window ended.
  std::int64_t NotTarget = 0;     // Packets from an address that is not a target.
  std::int64_t NotEchoReply = 0;  // Packets from a target that are not an echo reply of
                                  // its protocol.
  std::int64_t Duplicate = 0;     // Echo replies from a target that were not reported: a
                                  // second one (a further own one also goes to
                                  // OnDuplicate), one that is not the target's own (another
                                  // pinger's, say) when the target's own came or another
                                  // came first, or one to a target sent no request.
  std::int64_t Unreadable = 0;    // Packets too short for an ICMP or echo message.
  std::int64_t LeftQueued = 0;    // Packets that came but were not processed: received
                                  // after the window (by the kernel's receive time), or
                                  // still waiting, in the library or at a socket, when
                                  // the cycle ended. At a socket, those that the cycle
                                  // reads in about 10 ms: under a flood, the rest of it
                                  // is closed with the socket without a count.
  std::int64_t KernelDrops = 0;   // Datagrams the kernel dropped at the cycle's sockets for
                                  // lack of buffer space. A raw socket may count other
                                  // ICMP datagrams among them (on loopback, the requests
                                  // too), as its kernel filter sees them after that test.
};

// What a reported reply said besides its round trip, for Pinger::OnRecvInfo. The library
// makes it and passes it by reference; fields are only ever added at its end.
struct ReplyInfo {
  // The time to live (IPv4) or hop limit (IPv6) with which the reply arrived: the
  // target's initial value (64 on Linux, 128 on Windows, 255 on many routers) less the
  // hops on the way back. -1 when the kernel did not give it.
  int TTL = -1;
  // The length of the reply's ICMP message in bytes, header included and IP header
  // excluded, as ping's "64 bytes from": Size + 8 for a whole reply to this Pinger's
  // request, less when the target or the path cut it short.
  std::int64_t Bytes = 0;
};

// One echo pinger. Run() is one ping cycle; a Pinger runs one cycle at a time.
//
// Set the public fields, and add targets, before the first Run() or between two Run()s,
// from the thread that calls Run(). Only Debug may also be changed while a cycle runs,
// for instance from a callback.
//
// A Pinger must not be destroyed while its Run() runs, nor while another thread may
// still call its Stop(): to end a cycle that runs on another thread, call Stop() and let
// that Run() return first.
class ECHOROUND_EXPORT Pinger {
 public:
  // Length of the echo data in bytes: an 8-byte send time, then 0x01 filler bytes.
  // A value below 8 is treated as 8. A request must fit one datagram (65,507 bytes of
  // data for IPv4, 65,527 for IPv6): with a larger Size, Run() sends nothing and returns
  // the encoding error after its window; nothing is allocated for the oversize request.
  std::int64_t Size = 8;

  // Wait window of one cycle, counted from the end of the send step. Must be positive:
  // Run() refuses a cycle with a zero or negative MaxRTT. Duration::max() is a window
  // that only Stop() ends.
  Duration MaxRTT = std::chrono::seconds(1);

  // Called with the replying address and the round-trip time: the time the kernel
  // received the reply, minus the time the kernel handed the request to the network
  // device (its software transmit stamp), so that neither the pinger's own queueing nor
  // a writer's wait for the CPU counts. Where the kernel gives no transmit time for the
  // request, the send time carried in the reply, stamped right before the request is
  // written, stands for it; where it gives no receive time, the wall clock read when the
  // reply is processed (which then also counts the time the reply waited to be
  // processed). These are wall-clock times. A step of the wall clock (NTP setting it at
  // boot, an operator, a virtual machine that resumes) changes no round trip and loses
  // no reply: a cycle reads the wall clock together with the monotonic clock, and in a
  // cycle in which their difference changed, it measures on the monotonic clock, with
  // each of the kernel's stamps taken at the offset in force when it was made. The wait
  // window, and which replies count as received in it, go by the monotonic clock.
  //
  // Each request carries the cycle's identifier and a sequence number of its target's
  // own, drawn from a secret that every cycle draws anew, so that a host that sees one
  // target's request cannot answer for another (but by a chance of 1 in 65,536).
  // A reply that is not the target's own does not end the wait: one that carries another
  // cycle's identifier or another target's sequence number (another pinger's on this
  // host, a late one, one forged from another target's request), one whose data is too
  // short to hold a send time, and one whose send time lies outside this cycle (before
  // its send step began or after the reply was received; in a cycle whose wall clock
  // stepped, any other time than the one its request was written with). The target's own reply, when
  // it comes within the window, is reported with its round trip. A target that got
  // nothing but such replies is reported with a round trip of 0 when the window ends,
  // before OnIdle. Replies that the kernel received within the window are reported, also
  // when Run()'s thread is late to process them (say behind a slow OnRecv); later ones
  // are not.
  //
  // Called only on the thread that called Run(), only while Run() runs, at most once per
  // target and cycle, and never with a lock of the Pinger held: it may use the Pinger's
  // fields and call Stop(), but must not call Run(). Read once at the start of each cycle.
  // OnRecvTarget (below) gives the target record itself instead of the replying address.
  std::function<void(const IPAddress&, Duration)> OnRecv;

  // Called once at the end of every wait window that was not cut short by a failed read
  // (also when Stop() ended it), on the thread that called Run(), with no lock of the
  // Pinger held. Read once at the start of each cycle.
  std::function<void()> OnIdle;

  // Switches trace lines on standard error on. Read at every trace point, so a change
  // takes effect at once, also from a callback while a cycle runs.
  std::atomic<bool> Debug{false};

  // Local address text to which the IPv4 socket is bound ("192.0.2.9"); empty: any.
  // Requests leave from it and only datagrams sent to it are read. It stands in the
  // cycle's error texts ("listen ip4:icmp 192.0.2.9: bind: cannot assign requested
  // address" when it is not local).
  std::string Source;
  // The same for the IPv6 socket ("2001:db8::9"; a link-local one with its zone,
  // "fe80::1%eth0").
  std::string Source6;
  // Name of the interface to which both sockets are bound (SO_BINDTODEVICE): requests
  // leave through it and only datagrams that arrive on it are read. An IPv4 target that
  // is routed elsewhere is taken to be on its link; an IPv6 one that it does not reach
  // fails its write. Empty: none. One that does not exist fails the cycle's opening with
  // "listen ip4:icmp : setsockopt: no such device".
  std::string Interface;
  // Time to live (IPv4) and hop limit (IPv6) of the requests, 1 to 255; 0: the system's
  // default. Another value fails the cycle's opening with "listen ip4:icmp : setsockopt:
  // invalid argument" (kind kInvalidArgument).
  int TTL = 0;
  // IPv4 type-of-service byte and IPv6 traffic class of the requests, 0 to 255 (DSCP in
  // the upper six bits); -1: the system's default. Another value fails like a bad TTL.
  int TrafficClass = -1;
  // Firewall mark of the requests (SO_MARK), for the host's routing rules and packet
  // filter; 0: none. Needs CAP_NET_ADMIN (or CAP_NET_RAW on Linux 5.17 and later);
  // without it the cycle's opening fails with "setsockopt: operation not permitted".
  std::uint32_t Mark = 0;
  // The kind of socket each cycle opens (see SocketKind for what each needs). The
  // network text in the cycle's error texts is the one of the socket tried last.
  SocketKind Sockets = SocketKind::kRaw;
  // Called once for each request whose write failed (the request is not repeated), with
  // the target and the error, e.g. "write ip4:icmp 0.0.0.0->192.0.2.9: sendto: network
  // is unreachable" (kind kSocket, with its error number; kTooBig for a request too large
  // for the path, see DontFragment); and once for each scoped
  // target that names no interface, "write ip6:ipv6-icmp ::->fe80::1%eth9: the zone names
  // no interface" or, without a zone, "...: a scoped address needs a zone" (kind kSocket,
  // ENODEV). Called on the thread that
  // called Run(), during the send step, before the wait window; like OnRecv, never with
  // a lock of the Pinger held, and must not call Run(). Read once at the start of each
  // cycle.
  std::function<void(const IPAddress&, const Error&)> OnSendError;

  // Fields are added here, after the last one, so that a program built against an
  // earlier header finds every field where it was.

  // Called for the same replies as OnRecv, at the same moments and on the same terms
  // (thread, no lock held, may call Stop() but not Run(), read once at the start of each
  // cycle), with the target as it was added instead of the replying address: the very
  // pointer given to AddIPAddr (for a target added twice, the later one), so that a
  // program can tell its targets apart by that pointer without looking the address up.
  // A target added in the IPv4-mapped form or with its zone's interface index comes back
  // as given, where OnRecv has the address as the socket read it. When both are set,
  // OnRecv is called first, then this one; an exception thrown by OnRecv skips it.
  std::function<void(const std::shared_ptr<const IPAddress>&, Duration)> OnRecvTarget;

  // Called for the same replies as OnRecvTarget, right after it and on the same terms,
  // with the target record, the round trip and what the reply said besides (ReplyInfo).
  // A target reported with a round trip of 0 at the window's end comes with the details
  // of the first reply it got. Only while it is set do a cycle's sockets ask the kernel
  // for each datagram's TTL or hop limit (IP_RECVTTL, IPV6_RECVHOPLIMIT) and count the
  // whole length of replies longer than the 512 bytes that are kept of each (reading the
  // rest into a 64 KiB buffer per socket, allocated for the cycle). That costs about
  // 100 ns of CPU per reply (92 +- 54 ns, measured over 100,000 loopback targets), under
  // 1 % of the 10,500 ns that such a target costs a cycle, and a cycle of one target no
  // measurable time (2 +- 3 microseconds of its 255).
  std::function<void(const std::shared_ptr<const IPAddress>&, Duration, const ReplyInfo&)>
      OnRecvInfo;

  // True: the requests are never fragmented, and IPv4 ones carry the don't-fragment bit
  // (IP_MTU_DISCOVER with IP_PMTUDISC_DO; IPv6: IPV6_DONTFRAG), for a check of the path
  // MTU with a large Size. A request larger than the MTU of the path as the kernel knows
  // it then fails its write with kind kTooBig, "write ip4:icmp 0.0.0.0->192.0.2.9:
  // sendto: message too long", counted in WriteErrors and passed to OnSendError. The
  // kernel knows its own link's MTU, and a smaller one further on once a router has
  // answered a request with "fragmentation needed" (IPv6: "packet too big"): that
  // request is lost in the network, the next ones fail their write. False (the default):
  // the system's way, which fragments a request larger than the path MTU.
  bool DontFragment = false;

  // Called for every further reply to a target's request of this cycle once its own
  // reply was reported: an echo reply from the target with the cycle's identifier, the
  // target's sequence number and a send time of this cycle, as a host or a path that
  // repeats a packet sends it (ping's "DUP!"). It has the target record as OnRecvTarget
  // has it and the round trip of that further reply. Replies that are not the target's
  // own (another pinger's, a late one) are no duplicates, and a target reported with a
  // round trip of 0 at the window's end has none. Each one also counts in
  // CycleStats::Duplicate. Called on the same terms as OnRecv (on the thread that called
  // Run(), while it runs, with no lock of the Pinger held; may call Stop() but not
  // Run(); an exception ends the cycle as one of OnRecv does; read once at the start of
  // each cycle), as each such reply is processed: for the replies that the kernel
  // received within the window, before OnIdle. Costs nothing while it is not set; set,
  // each reply to a reported target is checked as a first reply is (its numbers and send
  // time), and other replies cost nothing more: over 65,536 loopback targets no
  // measurable CPU (+10 +- 13 ms of a cycle's 790 ms, and -8 +- 12 ms of 1,095 ms when
  // every reply came twice).
  std::function<void(const std::shared_ptr<const IPAddress>&, Duration)> OnDuplicate;

  ~Pinger();
  Pinger(const Pinger&) = delete;             // Holds a mutex and the target set.
  Pinger& operator=(const Pinger&) = delete;

  // Adds |addr| to the target set, or replaces the target with the same address text.
  // Keeps |addr| itself, not a copy; it is never changed through the Pinger. A null
  // pointer is ignored. The IPv4-mapped and the 4-byte form are one target; a zone
  // counts only on a scoped address, where the interface's name and its index are the
  // same target (the name is looked up now, and again at each cycle while it names no
  // interface). A scoped target without a zone, or whose zone names no interface, gets
  // no request: each cycle counts it in WriteErrors and hands it to OnSendError instead.
  void AddIPAddr(std::shared_ptr<const IPAddress> addr);

  // Runs one ping cycle on the calling thread and returns its error, or none. A cycle of
  // a few targets with one socket, while Debug is off, starts no thread: the calling
  // thread writes the requests and reads the replies itself. Returns
  // at once when a socket cannot be opened, early when a read fails or Stop() is
  // called, and otherwise MaxRTT after the send step, once the receivers have left
  // (normally within a millisecond, at most about 100 ms).
  // Every thread and socket of the cycle has ended when it returns. A call made while
  // another Run() of the same Pinger runs returns an error at once.
  //
  // No exception of the library's own leaves Run(). An exception thrown by OnRecv,
  // OnIdle, OnSendError or another callback ends the cycle: the receivers are stopped
  // and joined, the sockets closed, no further callback is made, and then the exception
  // goes on to Run()'s caller (Err() keeps the cycle's error, if any).
  [[nodiscard]] Error Run();

  // Ends the running cycle as the end of its wait window would, and returns at once
  // without waiting for it. Targets that have not been sent their request yet get none;
  // OnIdle is still called, and Run() returns as after a whole window, with no error of
  // its own. A Stop() while no cycle runs does nothing: it does not shorten the next one.
  //
  // Callable from any thread, also from OnRecv or OnIdle and from a thread that waits
  // for signals with sigwait(). It takes no lock and makes no call but atomic updates, one
  // futex wake-up and, in a cycle whose one socket Run()'s thread reads itself (a few
  // targets, Debug off), a shutdown(2) of that socket for reading, so it is
  // async-signal-safe and may even be called from a signal handler.
  void Stop();

  // The error of the latest cycle; none before the first Run() and, while a cycle runs,
  // until that cycle stores its outcome.
  Error Err();

  // The counts of the latest cycle (see CycleStats); all zero before the first Run(),
  // while a cycle runs, and after a cycle whose sockets could not be opened. May be
  // called from any thread.
  CycleStats Stats();

  // The most descriptors that a running cycle of |targets| targets (both families
  // together) holds for each family that has a target, with sockets of |kind|: the rule
  // stated at SocketKind. For kRawThenDatagram, the larger of the two kinds' counts,
  // since either may be opened. May be called from any thread.
  static std::size_t CycleDescriptors(SocketKind kind, std::size_t targets);

 private:
  friend std::unique_ptr<Pinger> NewPinger();
  friend class PingerAccess;  // The library's own way in; not part of the API.
  Pinger();

  struct State;  // Opaque: defined with the library's sources.
  std::unique_ptr<State> state;
};

// A new Pinger with no targets, Size 8, MaxRTT one second, no callbacks and Debug off.
// Its echo identifier and sequence number are drawn at random. The caller owns it.
ECHOROUND_EXPORT std::unique_ptr<Pinger> NewPinger();

}  // namespace echoround

#endif  // ECHOROUND_ECHOROUND_H_
