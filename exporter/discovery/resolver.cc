// Name lookups through getaddrinfo(3), the addresses in the resolver's order.
#include "exporter/discovery/resolver.h"

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "exporter/base/text.h"

namespace echoround::exporter {
namespace {

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

Resolved resolveName(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  Resolved r;
  if (rc != 0) {
    const std::string reason =
        rc == EAI_SYSTEM ? errnoText(errno) : std::string(gai_strerror(rc));
    r.error = "lookup " + name + ": " + lowerFirst(reason);
    return r;
  }
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto addr = std::make_shared<IPAddress>();
    if (ai->ai_family == AF_INET) {
      sockaddr_in sin;
      std::memcpy(&sin, ai->ai_addr, sizeof sin);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sin.sin_addr);
      addr->ip.assign(b, b + 4);
    } else if (ai->ai_family == AF_INET6) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, ai->ai_addr, sizeof sin6);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sin6.sin6_addr);
      addr->ip.assign(b, b + 16);
      if (sin6.sin6_scope_id != 0) {
        char ifname[IF_NAMESIZE];
        addr->zone = if_indextoname(sin6.sin6_scope_id, ifname) != nullptr
                         ? std::string(ifname)
                         : std::to_string(sin6.sin6_scope_id);
      }
    } else {
      continue;
    }
    const std::string text = addr->String();
    if (std::none_of(r.all.begin(), r.all.end(),
                     [&](const auto& a) { return a->String() == text; }))
      r.all.push_back(std::move(addr));
  }
  freeaddrinfo(list);
  if (!r.all.empty()) r.addr = r.all.front();
  if (!r.addr) r.error = "lookup " + name + ": no IPv4 or IPv6 address";
  return r;
}

}  // namespace echoround::exporter
