// echoround: pings a set of IPv4 and IPv6 hosts in cycles over raw ICMP sockets.
//
// A Pinger holds a set of targets. Each call of Run() is one ping cycle: it opens raw
// ICMP sockets, sends one echo request to every target, waits MaxRTT for the replies,
// reports the first reply of each target through OnRecv, calls OnIdle at the end of the
// window and closes the sockets again. Nothing of a Pinger holds a system resource
// between cycles.
//
// Raw ICMP sockets need root or the capability CAP_NET_RAW; without it every Run()
// returns the socket error.
//
// Every raw ICMP socket on a host receives every echo reply that reaches the host, so
// each running cycle also reads the replies meant for other pingers (they are told apart
// and ignored). With hundreds of cycles running at once, their sockets' receive buffers
// can overflow and replies be lost.
#ifndef ECHOROUND_ECHOROUND_H_
#define ECHOROUND_ECHOROUND_H_

#include <atomic>
#include <chrono>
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
};

// None, or an error that has a text. Returned by value; never thrown.
class ECHOROUND_EXPORT Error {
 public:
  Error() = default;                                  // None.
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

  explicit operator bool() const { return set_; }     // True when there is an error.
  const std::string& Text() const { return text_; }   // Empty for none.

 private:
  std::string text_;
  bool set_ = false;
};

class Pinger;
namespace internal {
struct PingerState;
PingerState& stateOf(Pinger& p);
}  // namespace internal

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
  // received the reply, minus the send time carried in the reply, which is stamped right
  // before the request is written. Where the kernel gives no receive time, the wall
  // clock is read when the reply is processed instead (and then also counts the time
  // the reply waited to be processed). Both are wall-clock times, so a step of the system
  // clock shows in the round trip.
  //
  // A reply that is not the target's own (it carries another cycle's identifier or
  // sequence number, for instance another pinger's on this host, or its data is too
  // short to hold a send time) does not end the wait: the target's own reply, when it
  // comes within the window, is reported with its round trip. A target that got nothing
  // but such replies is reported with a round trip of 0 when the window ends, before
  // OnIdle. Replies that the kernel received within the window are reported, also when
  // Run()'s thread is late to process them (say behind a slow OnRecv); later ones are
  // not.
  //
  // Called only on the thread that called Run(), only while Run() runs, at most once per
  // target and cycle, and never with a lock of the Pinger held: it may use the Pinger's
  // fields and call Stop(), but must not call Run(). Read once at the start of each cycle.
  std::function<void(const IPAddress&, Duration)> OnRecv;

  // Called once at the end of every wait window that was not cut short by a failed read
  // (also when Stop() ended it), on the thread that called Run(), with no lock of the
  // Pinger held. Read once at the start of each cycle.
  std::function<void()> OnIdle;

  // Switches trace lines on standard error on. Read at every trace point, so a change
  // takes effect at once, also from a callback while a cycle runs.
  std::atomic<bool> Debug{false};

  ~Pinger();
  Pinger(const Pinger&) = delete;             // Holds a mutex and the target set.
  Pinger& operator=(const Pinger&) = delete;

  // Adds |addr| to the target set, or replaces the target with the same address text.
  // Keeps |addr| itself, not a copy; it is never changed through the Pinger. A null
  // pointer is ignored. The IPv4-mapped and the 4-byte form are one target; a zone
  // counts only on a scoped address, where the interface's name and its index are the
  // same target (the name is looked up now, and again at each cycle while it names no
  // interface). A scoped target whose zone names no interface gets no request.
  void AddIPAddr(std::shared_ptr<const IPAddress> addr);

  // Runs one ping cycle on the calling thread and returns its error, or none. Returns
  // at once when a socket cannot be opened, early when a read fails or Stop() is
  // called, and otherwise MaxRTT after the send step, once the receivers have left
  // (normally within a millisecond, at most about 100 ms).
  // Every thread and socket of the cycle has ended when it returns. A call made while
  // another Run() of the same Pinger runs returns an error at once.
  //
  // No exception of the library's own leaves Run(). An exception thrown by OnRecv or
  // OnIdle ends the cycle: the receivers are stopped and joined, the sockets closed, no
  // further callback is made, and then the exception goes on to Run()'s caller (Err()
  // keeps the cycle's error, if any).
  [[nodiscard]] Error Run();

  // Ends the running cycle as the end of its wait window would, and returns at once
  // without waiting for it. Targets that have not been sent their request yet get none;
  // OnIdle is still called, and Run() returns as after a whole window, with no error of
  // its own. A Stop() while no cycle runs does nothing: it does not shorten the next one.
  //
  // Callable from any thread, also from OnRecv or OnIdle and from a thread that waits
  // for signals with sigwait(). It takes no lock and makes no call but an atomic update
  // and one futex wake-up, so it is async-signal-safe and may even be called from a
  // signal handler.
  void Stop();

  // The error of the latest cycle; none before the first Run() and, while a cycle runs,
  // until that cycle stores its outcome.
  Error Err();

 private:
  friend std::unique_ptr<Pinger> NewPinger();
  friend internal::PingerState& internal::stateOf(Pinger& p);
  Pinger();

  std::unique_ptr<internal::PingerState> state;
};

// A new Pinger with no targets, Size 8, MaxRTT one second, no callbacks and Debug off.
// Its echo identifier and sequence number are drawn at random. The caller owns it.
ECHOROUND_EXPORT std::unique_ptr<Pinger> NewPinger();

}  // namespace echoround

#endif  // ECHOROUND_ECHOROUND_H_
