// The two host lookups of the tool; the only caller of the system's resolver.
#ifndef ECHOROUND_FRONTEND_LOOKUP_H_
#define ECHOROUND_FRONTEND_LOOKUP_H_

#include <string>
#include <string_view>
#include <vector>

#include "echoround/echoround.h"

namespace echoround::frontend {

// Both lookups take an IP literal as it is and resolve any other text through the
// sources of the "hosts:" line of /etc/nsswitch.conf ("files dns" without one): /etc/hosts
// in line order, or DNS per /etc/resolv.conf (A and AAAA, search list, ndots), ordered by
// RFC 6724 destination address selection. The first source that has the name supplies the
// whole result. Other sources (mdns, resolve, myhostname, ...) are passed over as
// unavailable. Both block for up to the resolver's time limit and read no environment
// variable themselves. Errors: "lookup <host> on <server>: <reason>" when a DNS server took
// part, else "lookup <host>: <reason>"; reasons "no such host", "server misbehaving",
// "i/o timeout" or a socket error's text.

// First lookup: every address of |host| as address text. An IP literal is not looked
// up: the list is the text itself, as typed. On failure returns the error and leaves
// |addrs| empty.
Error lookupHost(std::string_view host, std::vector<std::string>* addrs);

// Second lookup, for "ip4:icmp": the first IPv4 address of |host| (an IPv4-mapped
// address counts as IPv4) into |target|; an IP literal keeps its zone, and a result that
// is the lone address :: gives 0.0.0.0. Fails with the same lookup errors, or with
// "address <host>: no suitable address found" when no IPv4 address is left.
Error resolveIPAddr(std::string_view host, IPAddress* target);

}  // namespace echoround::frontend

#endif  // ECHOROUND_FRONTEND_LOOKUP_H_
