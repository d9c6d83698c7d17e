// Open files: the process's limit, and what a configuration needs of it.
//
// Each Pinger opens its sockets anew at every cycle, so a configuration whose cycles
// need more descriptors than the limit allows fails some of them at random ("socket:
// too many open files"); it is refused instead, at start and at reload.
#ifndef ECHOROUND_EXPORTER_GROUPS_DESCRIPTORS_H_
#define ECHOROUND_EXPORTER_GROUPS_DESCRIPTORS_H_

#include <cstdint>
#include <string>

#include "exporter/config/config.h"

namespace echoround::exporter {

// The most descriptors a running cycle of |targets| targets (both families together)
// holds per address family it pings, with sockets of |kind|, as the library counts them
// (Pinger::CycleDescriptors).
std::uint64_t cycleDescriptors(SocketKind kind, std::uint64_t targets);

// Descriptors the rest of the process may hold at once: standard input, output and
// error, the listeners, the HTTP connections, the resolver's sockets, a margin,
// |probes| probes in flight and, with |lookups| (--probe.enable-lookups), the most that
// the name lookups of /probe hold at once.
std::uint64_t baseDescriptors(unsigned probes, bool lookups);

struct FileLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
  // The HTTP server's listening sockets, which hold descriptors for the whole run
  // beside the limit's other users; baseDescriptors() counts one.
  unsigned listeners = 1;
};

// The descriptors that |limit.listeners| listeners hold beyond the one that
// baseDescriptors() counts.
std::uint64_t moreListenerDescriptors(const FileLimit& limit);

// Raises the soft limit of open files to the hard one (systemd starts services with a
// soft limit of 1,024) and returns the limits then in force.
FileLimit raiseFileLimit();

// The descriptors that |config|'s cycles may hold at once, all running together, plus
// baseDescriptors(probes, lookups).
std::uint64_t descriptorsNeeded(const Config& config, unsigned probes, bool lookups);

// "" when |config| fits |limit| with |probes| probes in flight (and the lookups of
// /probe, with |lookups|); otherwise why not, for the log.
std::string checkDescriptors(const Config& config, const FileLimit& limit, unsigned probes,
                             bool lookups);

// The probes of /probe that may be in flight when |config|'s cycles leave the rest of
// |limit| (and the lookups of /probe, with |lookups|): half of the descriptors left
// over, kProbeDescriptors a probe, within kMinProbesInFlight and kMaxProbesInFlight.
unsigned probesInFlight(const Config& config, const FileLimit& limit, bool lookups);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_GROUPS_DESCRIPTORS_H_
