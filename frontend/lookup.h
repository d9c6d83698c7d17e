// The two host lookups of the tool; the only caller of the system's resolver.
#ifndef ECHOROUND_FRONTEND_LOOKUP_H_
#define ECHOROUND_FRONTEND_LOOKUP_H_

#include <string>
#include <string_view>
#include <vector>

#include "echoround/echoround.h"

namespace echoround::frontend {

// First lookup: every address of |host| as address text, in the resolver's order. An IP
// literal is not looked up: the list is the text itself, as typed. On failure returns
// the error ("lookup <host> on <server>:53: <reason>" or "lookup <host>: <reason>") and
// leaves |addrs| empty.
Error lookupHost(std::string_view host, std::vector<std::string>* addrs);

// Second lookup, for "ip4:icmp": the first IPv4 address of |host| (an IPv4-mapped
// address counts as IPv4) into |target|. Fails with the same lookup errors, or with
// "address <host>: no suitable address found" when no IPv4 address is left.
Error resolveIPAddr(std::string_view host, IPAddress* target);

}  // namespace echoround::frontend

#endif  // ECHOROUND_FRONTEND_LOOKUP_H_
