// The exporter's own name lookups, through getaddrinfo(3) and so the system's resolver
// configuration (hosts file, DNS, the preferred address first).
#ifndef ECHOROUND_EXPORTER_RESOLVER_H_
#define ECHOROUND_EXPORTER_RESOLVER_H_

#include <memory>
#include <string>

#include <echoround/echoround.h>

namespace echoround::exporter {

struct Resolved {
  std::shared_ptr<const IPAddress> addr;  // null on failure
  std::string error;                      // "lookup NAME: reason" on failure
};

// The first IPv4 or IPv6 address that getaddrinfo gives for |name|. Blocks for as long
// as the lookup takes.
Resolved resolveName(const std::string& name);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_RESOLVER_H_
