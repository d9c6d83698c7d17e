// The HTTP server's listening sockets: bound to the addresses the command line names, or
// passed by systemd's socket activation (LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES).
#ifndef ECHOROUND_EXPORTER_HTTP_LISTENERS_H_
#define ECHOROUND_EXPORTER_HTTP_LISTENERS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace echoround::exporter {

// Descriptors that one listener holds for the whole run: its socket, and the wake-up
// descriptor of the server thread that accepts on it.
inline constexpr unsigned kListenerDescriptors = 2;

// The first descriptor that systemd passes; the others follow it.
inline constexpr int kFirstPassedDescriptor = 3;

struct Listener {
  int fd = -1;
  std::string address;  // as bound: "127.0.0.1:9719", "[::]:9719"
  std::string name;     // systemd's name for a passed socket (LISTEN_FDNAMES); "" otherwise
};

// Splits "HOST:PORT", "[IPv6]:PORT" or ":PORT"; false when malformed.
bool splitHostPort(const std::string& address, std::string* host, std::string* port);

// The local address of socket |fd| as text ("127.0.0.1:9719", "[::1]:9719"); "" when it
// has none of IPv4 or IPv6.
std::string localAddressText(int fd);

// Binds and listens on each of |addresses| ("HOST:PORT", "[IPv6]:PORT", or ":PORT" for
// every address, IPv6 and IPv4), in order. All or none: on failure the ones opened
// already are closed again, and |err| names the address that failed ("listen tcp
// 127.0.0.1:9719: bind: address already in use").
bool openListeners(const std::vector<std::string>& addresses, std::vector<Listener>* out,
                   std::string* err);

// What the environment of a socket-activated process says: the three variables (null
// when unset) and the process's own id.
struct ActivationEnvironment {
  const char* pid = nullptr;    // LISTEN_PID
  const char* fds = nullptr;    // LISTEN_FDS
  const char* names = nullptr;  // LISTEN_FDNAMES
  pid_t self = 0;
};

// The sockets that |env| passes: descriptors kFirstPassedDescriptor onwards, only when
// LISTEN_PID is |env.self| (the variables may have been meant for a parent and
// inherited). Each must be a listening IPv4 or IPv6 stream socket; each gets
// close-on-exec. False with |err| set when none is passed or one is unfit; no
// descriptor is closed either way.
bool passedListeners(const ActivationEnvironment& env, std::vector<Listener>* out,
                     std::string* err);

// passedListeners() on this process's environment, whose three variables are then
// removed, whatever the outcome, so that no process started later takes them for its
// own. To be called before any other thread starts (the environment is not
// thread-safe).
bool takeSystemdListeners(std::vector<Listener>* out, std::string* err);

void closeListeners(std::vector<Listener>* listeners);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_HTTP_LISTENERS_H_
