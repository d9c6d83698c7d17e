// Which kind of ICMP socket the groups' cycles get, told once at start: the exporter
// runs as root, with CAP_NET_RAW, or without either through datagram sockets, and a
// configuration that gets neither fails every cycle.
#ifndef ECHOROUND_EXPORTER_GROUPS_SOCKETS_H_
#define ECHOROUND_EXPORTER_GROUPS_SOCKETS_H_

#include <string>
#include <vector>

#include "exporter/config/config.h"

namespace echoround::exporter {

// What the process may open now: "" when it may, else the system's reason.
struct SocketAccess {
  std::string raw;       // a raw ICMP socket
  std::string datagram;  // a datagram ICMP socket
};
SocketAccess probeSocketAccess();

struct SocketReport {
  SocketKind setting;  // as configured
  std::string kind;    // "raw", "datagram" or "none"
  std::string why;
};

// One report for each socket setting that |config|'s groups use, in first use order.
std::vector<SocketReport> socketReports(const Config& config, const SocketAccess& access);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_GROUPS_SOCKETS_H_
