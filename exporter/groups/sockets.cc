// The kind of ICMP socket the groups' cycles get, found out once at start.
#include "exporter/groups/sockets.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "exporter/base/text.h"

namespace echoround::exporter {
namespace {

std::string tryOpen(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return errnoText(errno);
  ::close(fd);
  return "";
}

SocketReport reportOf(SocketKind setting, const SocketAccess& a) {
  const bool raw = a.raw.empty() && setting != SocketKind::kDatagram;
  const bool datagram = a.datagram.empty() && setting != SocketKind::kRaw;
  SocketReport r{setting, raw ? "raw" : datagram ? "datagram" : "none", ""};
  if (raw) {
    r.why = "raw ICMP sockets open (root or CAP_NET_RAW)";
  } else if (setting == SocketKind::kDatagram) {
    r.why = datagram ? "datagram sockets as configured; a group of the process is within "
                       "net.ipv4.ping_group_range"
                     : "datagram sockets refused: " + a.datagram +
                           " (no group of the process within net.ipv4.ping_group_range)";
  } else if (setting == SocketKind::kRaw) {
    r.why = "raw sockets refused: " + a.raw + " (needs root or CAP_NET_RAW)";
  } else {
    r.why = "raw sockets refused: " + a.raw +
            (datagram ? "; datagram sockets, as net.ipv4.ping_group_range admits a group of "
                        "the process"
                      : "; datagram sockets refused: " + a.datagram +
                            " (needs CAP_NET_RAW, or a group within net.ipv4.ping_group_range)");
  }
  return r;
}

}  // namespace

SocketAccess probeSocketAccess() { return SocketAccess{tryOpen(SOCK_RAW), tryOpen(SOCK_DGRAM)}; }

std::vector<SocketReport> socketReports(const Config& config, const SocketAccess& access) {
  std::vector<SocketReport> out;
  for (const GroupConfig& g : config.groups) {
    if (g.hosts.empty()) continue;
    if (std::any_of(out.begin(), out.end(), [&](const SocketReport& r) { return r.setting == g.sockets; }))
      continue;
    out.push_back(reportOf(g.sockets, access));
  }
  return out;
}

}  // namespace echoround::exporter
