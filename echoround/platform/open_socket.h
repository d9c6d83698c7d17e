// Opening a cycle's ICMP sockets: the seam through which the library opens the socket of
// a SocketSpec (Net: the system's, or a test's fake), and the steps of opening, each of
// which says that it failed (OpenStep). Which specs a cycle opens, and what it does when
// one is refused, the cycle driver decides: nothing here retries or falls back. Used by
// the cycle driver; tests put a Net of their own in place of the system's.
#ifndef ECHOROUND_PLATFORM_OPEN_SOCKET_H_
#define ECHOROUND_PLATFORM_OPEN_SOCKET_H_

#include <cstdint>
#include <memory>

#include "echoround/echoround.h"
#include "echoround/platform/icmp_socket.h"
#include "echoround/platform/socket_options.h"
#include "echoround/platform/socket_spec.h"

namespace echoround::platform {

// The step of an opening that failed, as its error text names it.
enum class OpenStep : std::uint8_t {
  kNone,     // nothing failed
  kAddress,  // the local address is no address of the family: "invalid local address ..."
  kSocket,   // socket(): "socket: ...", the socket itself refused
  kOption,   // a setting: "setsockopt: ..."
  kBind,     // bind(): "bind: ..."
};

// Opens ICMP sockets.
class Net {
 public:
  virtual ~Net() = default;
  // Opens the socket of |spec| with |options|, bound to |options.address| (empty: the
  // any address), close-on-exec and with broadcast sends allowed. Reads give echo
  // replies only, with the kernel's receive time: the kernel drops every other ICMP
  // message before it is queued. Sets |*socket| to the socket opened; on failure leaves
  // it null, gives the error ("socket: ...", "setsockopt: ...", "bind: ..." or "invalid
  // local address ...") and sets |*failed| to the step that gave it (kNone on success).
  virtual Error Listen(const SocketSpec& spec, const ListenOptions& options,
                       std::unique_ptr<ICMPSocket>* socket, OpenStep* failed) = 0;
};

// The system's sockets. Lives for the whole process.
Net& systemNet();

}  // namespace echoround::platform

#endif  // ECHOROUND_PLATFORM_OPEN_SOCKET_H_
