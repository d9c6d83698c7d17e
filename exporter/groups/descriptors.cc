// The descriptors a configuration's cycles hold at once, against the process's limit.
#include "exporter/groups/descriptors.h"

#include <sys/resource.h>

#include <algorithm>

#include "exporter/discovery/resolver.h"
#include "exporter/http/connections.h"
#include "exporter/http/listeners.h"
#include "exporter/probing/probe.h"
#include "exporter/probing/prober.h"

namespace echoround::exporter {
namespace {

// Standard streams, one listener, the name lookups' sockets and a margin for the
// libraries' own files (the resolver configuration, locale data).
constexpr std::uint64_t kFixedDescriptors = 3 + kListenerDescriptors + kResolverDescriptors + 16;

}  // namespace

std::uint64_t cycleDescriptors(SocketKind kind, std::uint64_t targets) {
  return Pinger::CycleDescriptors(kind, static_cast<std::size_t>(targets));
}

// The HTTP connections: the server admits up to its limit, the library a few more that
// it closes at once; the probes of /probe that may run at once, each with its own
// connection beyond that limit, and their name lookups when /probe makes any.
std::uint64_t baseDescriptors(unsigned probes, bool lookups) {
  return kFixedDescriptors + ConnectionLimits{}.maxConnections + 8 + probes * kProbeDescriptors +
         (lookups ? kMaxProbeLookups * kProbeLookupDescriptors : 0);
}

std::uint64_t moreListenerDescriptors(const FileLimit& limit) {
  return limit.listeners > 1 ? std::uint64_t{limit.listeners - 1} * kListenerDescriptors : 0;
}

FileLimit raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return {};
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    // An unlimited hard limit is capped by the kernel's fs.nr_open: try a large value.
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && rl.rlim_max == RLIM_INFINITY) {
      raised.rlim_cur = rlim_t{1} << 20;
      ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  auto count = [](rlim_t v) {
    return v == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(v);
  };
  return FileLimit{count(rl.rlim_cur), count(rl.rlim_max)};
}

std::uint64_t descriptorsNeeded(const Config& config, unsigned probes, bool lookups) {
  std::uint64_t n = baseDescriptors(probes, lookups);
  for (const ProbeFamilies& p : probeFamilies(config))
    n += cycleDescriptors(p.sockets, p.targets) * ((p.ipv4 ? 1u : 0u) + (p.ipv6 ? 1u : 0u));
  return n;
}

std::string checkDescriptors(const Config& config, const FileLimit& limit, unsigned probes,
                             bool lookups) {
  const std::uint64_t need =
      descriptorsNeeded(config, probes, lookups) + moreListenerDescriptors(limit);
  if (need <= limit.soft) return "";
  return "the configuration's cycles need up to " + std::to_string(need) +
         " open files, more than the limit of " + std::to_string(limit.soft) +
         " (raise LimitNOFILE, or ulimit -n, to at least that)";
}

unsigned probesInFlight(const Config& config, const FileLimit& limit, bool lookups) {
  const std::uint64_t need = descriptorsNeeded(config, 0, lookups) + moreListenerDescriptors(limit);
  const std::uint64_t spare = limit.soft > need ? (limit.soft - need) / 2 : 0;
  return static_cast<unsigned>(
      std::clamp<std::uint64_t>(spare / kProbeDescriptors, kMinProbesInFlight, kMaxProbesInFlight));
}

}  // namespace echoround::exporter
