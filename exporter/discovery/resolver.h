// The exporter's own name lookups, through getaddrinfo(3) and so the system's resolver
// configuration (hosts file, DNS, the preferred address first).
#ifndef ECHOROUND_EXPORTER_DISCOVERY_RESOLVER_H_
#define ECHOROUND_EXPORTER_DISCOVERY_RESOLVER_H_

#include <memory>
#include <string>
#include <vector>

#include <echoround/echoround.h>

namespace echoround::exporter {

struct Resolved {
  std::shared_ptr<const IPAddress> addr;  // the first address; null on failure
  std::vector<std::shared_ptr<const IPAddress>> all;  // every address, |addr| first
  std::string error;                      // "lookup NAME: reason" on failure
};

// The IPv4 and IPv6 addresses that getaddrinfo gives for |name|, in its order (the
// preferred first), each once. Blocks for as long as the lookup takes.
Resolved resolveName(const std::string& name);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_DISCOVERY_RESOLVER_H_
