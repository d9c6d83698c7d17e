// The listening sockets: bound here from addresses, or taken over from systemd.
#include "exporter/http/listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "exporter/base/text.h"

namespace echoround::exporter {
namespace {

constexpr int kListenBacklog = 128;
// The longest name of a passed socket that is kept; systemd allows 255 characters.
constexpr std::size_t kMaxSocketName = 255;

// Opens, binds and listens; -1 with |err| set ("bind: ...") on failure.
int listenOn(int family, const sockaddr* addr, socklen_t len, std::string* err) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = "socket: " + errnoText(errno);
    return -1;
  }
  const int one = 1;
  const int zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, addr, len) != 0) {
    *err = "bind: " + errnoText(errno);
    ::close(fd);
    return -1;
  }
  if (::listen(fd, kListenBacklog) != 0) {
    *err = "listen: " + errnoText(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

int bindAddress(const std::string& host, const std::string& port, std::string* err) {
  const int portNumber = std::atoi(port.c_str());
  if (host.empty()) {
    // Every address: one IPv6 socket that takes IPv4 too, or IPv4 alone without IPv6.
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(static_cast<std::uint16_t>(portNumber));
    std::string why;
    int fd = listenOn(AF_INET6, reinterpret_cast<const sockaddr*>(&any6), sizeof any6, &why);
    if (fd >= 0) return fd;
    if (why.rfind("socket: ", 0) != 0) {
      *err = why;
      return -1;
    }
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = htons(static_cast<std::uint16_t>(portNumber));
    return listenOn(AF_INET, reinterpret_cast<const sockaddr*>(&any4), sizeof any4, err);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    *err = "lookup " + host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (const addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next)
    fd = listenOn(ai->ai_family, ai->ai_addr, ai->ai_addrlen, err);
  freeaddrinfo(list);
  return fd;
}

// A whole decimal number, nothing before or after it.
bool readNumber(const char* text, long long* n) {
  if (text == nullptr || *text == '\0') return false;
  const char* end = text + std::strlen(text);
  const auto [at, ec] = std::from_chars(text, end, *n);
  return ec == std::errc() && at == end;
}

// "" when |fd| is a listening IPv4 or IPv6 stream socket, otherwise what it is not.
std::string unfitness(int fd) {
  if (::fcntl(fd, F_GETFD) < 0) return "is not open";
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
    return errno == ENOTSOCK ? "is not a socket" : "cannot be read: " + errnoText(errno);
  if (type != SOCK_STREAM) return "is not a stream socket";
  sockaddr_storage ss{};
  socklen_t sslen = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sslen) != 0 ||
      (ss.ss_family != AF_INET && ss.ss_family != AF_INET6))
    return "is not an IPv4 or IPv6 socket";
  int accepting = 0;
  len = sizeof accepting;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || accepting == 0)
    return "is not listening";
  return "";
}

}  // namespace

bool splitHostPort(const std::string& address, std::string* host, std::string* port) {
  std::size_t colon = std::string::npos;
  if (!address.empty() && address[0] == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return false;
    *host = address.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    *host = address.substr(0, colon);
    if (host->find(':') != std::string::npos) return false;  // IPv6 needs brackets
  }
  *port = address.substr(colon + 1);
  if (port->empty() || port->size() > 5) return false;
  for (const char c : *port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return std::atoi(port->c_str()) <= 65535;
}

std::string localAddressText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, &ss, sizeof sin6);
    inet_ntop(AF_INET6, &sin6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(sin6.sin6_port));
  }
  if (ss.ss_family != AF_INET) return "";
  sockaddr_in sin;
  std::memcpy(&sin, &ss, sizeof sin);
  inet_ntop(AF_INET, &sin.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(sin.sin_port));
}

bool openListeners(const std::vector<std::string>& addresses, std::vector<Listener>* out,
                   std::string* err) {
  std::vector<Listener> opened;
  for (const std::string& address : addresses) {
    std::string host, port, why;
    if (!splitHostPort(address, &host, &port)) {
      *err = "invalid listen address \"" + address + "\": want HOST:PORT, [IPv6]:PORT or :PORT";
      closeListeners(&opened);
      return false;
    }
    const int fd = bindAddress(host, port, &why);
    if (fd < 0) {
      *err = "listen tcp " + address + ": " + why;
      closeListeners(&opened);
      return false;
    }
    opened.push_back(Listener{fd, localAddressText(fd), ""});
  }
  out->insert(out->end(), opened.begin(), opened.end());
  return true;
}

bool passedListeners(const ActivationEnvironment& env, std::vector<Listener>* out,
                     std::string* err) {
  const std::string none = "--web.systemd-socket: systemd passed no socket";
  long long pid = 0, count = 0;
  if (env.pid == nullptr || env.fds == nullptr) {
    *err = none + " (LISTEN_PID or LISTEN_FDS is not set; start it from a socket unit)";
    return false;
  }
  if (!readNumber(env.pid, &pid) || pid <= 0) {
    *err = none + " (LISTEN_PID " + quoted(env.pid) + " is no process id)";
    return false;
  }
  if (pid != env.self) {
    *err = none + " to this process (LISTEN_PID is " + env.pid + ", this process is " +
           std::to_string(env.self) + ")";
    return false;
  }
  if (!readNumber(env.fds, &count) || count < 0 || count > INT_MAX - kFirstPassedDescriptor) {
    *err = none + " (LISTEN_FDS " + quoted(env.fds) + " is no number of descriptors)";
    return false;
  }
  if (count == 0) {
    *err = none + " (LISTEN_FDS is 0)";
    return false;
  }
  // The names, colon-separated, one per descriptor; a missing one is "". As many as the
  // text holds: LISTEN_FDS itself may be any number.
  std::vector<std::string> names;
  if (env.names != nullptr) {
    std::string_view rest = env.names;
    while (names.size() < static_cast<std::size_t>(count)) {
      const std::size_t colon = rest.find(':');
      names.emplace_back(rest.substr(0, std::min(colon, kMaxSocketName)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::vector<Listener> passed;
  for (long long i = 0; i < count; ++i) {
    const int fd = kFirstPassedDescriptor + static_cast<int>(i);
    const std::string name =
        static_cast<std::size_t>(i) < names.size() ? names[static_cast<std::size_t>(i)] : "";
    const std::string why = unfitness(fd);
    if (!why.empty()) {
      *err = "--web.systemd-socket: descriptor " + std::to_string(fd) +
             (name.empty() ? "" : " (" + quoted(name) + ")") + " " + why +
             "; want a listening TCP socket (ListenStream=)";
      return false;
    }
    passed.push_back(Listener{fd, localAddressText(fd), name});
  }
  // Only once every one is fit: an unfit set is left as it came.
  for (const Listener& l : passed) ::fcntl(l.fd, F_SETFD, FD_CLOEXEC);
  out->insert(out->end(), passed.begin(), passed.end());
  return true;
}

bool takeSystemdListeners(std::vector<Listener>* out, std::string* err) {
  ActivationEnvironment env;
  env.self = ::getpid();
  // Copies: the variables go before the outcome is known.
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  const char* names = std::getenv("LISTEN_FDNAMES");
  const std::string pidText = pid != nullptr ? pid : "";
  const std::string fdsText = fds != nullptr ? fds : "";
  const std::string namesText = names != nullptr ? names : "";
  env.pid = pid != nullptr ? pidText.c_str() : nullptr;
  env.fds = fds != nullptr ? fdsText.c_str() : nullptr;
  env.names = names != nullptr ? namesText.c_str() : nullptr;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return passedListeners(env, out, err);
}

void closeListeners(std::vector<Listener>* listeners) {
  for (Listener& l : *listeners) {
    if (l.fd >= 0) ::close(l.fd);
    l.fd = -1;
  }
  listeners->clear();
}

}  // namespace echoround::exporter
