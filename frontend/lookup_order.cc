// Destination address order (RFC 6724) and the discovery of source addresses.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "echoround/address.h"
#include "frontend/lookup_internal.h"

namespace echoround::frontend {
namespace {

using Bytes16 = std::array<std::uint8_t, 16>;

// Any address as 16 bytes, IPv4 in the mapped form ::ffff:a.b.c.d.
std::optional<Bytes16> as16(const IPAddress& a) {
  Bytes16 out{};
  if (a.ip.size() == 4) {
    out[10] = out[11] = 0xff;
    std::copy(a.ip.begin(), a.ip.end(), out.begin() + 12);
    return out;
  }
  if (a.ip.size() != 16) return std::nullopt;
  std::copy(a.ip.begin(), a.ip.end(), out.begin());
  return out;
}

// Number of leading bits that |a| and |b| share, at most |limit|.
int commonPrefixLen(const std::uint8_t* a, const std::uint8_t* b, int bytes, int limit) {
  int bits = 0;
  for (int i = 0; i < bytes && bits < limit; ++i) {
    unsigned x = static_cast<unsigned>(a[i] ^ b[i]);
    if (x == 0) {
      bits += 8;
      continue;
    }
    for (unsigned mask = 0x80; (x & mask) == 0; mask >>= 1) ++bits;
    break;
  }
  return std::min(bits, limit);
}

// The default policy table: longest matching prefix gives precedence and label.
struct Policy {
  Bytes16 prefix;
  int bits;
  int precedence;
  int label;
};

const Policy kPolicyTable[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, 50, 0},        // ::1/128
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, 35, 4},                 // ::ffff:0:0/96
    {{0}, 96, 1, 3},                                                          // ::/96
    {{0x20, 0x01}, 32, 5, 5},                                                 // 2001::/32
    {{0x20, 0x02}, 16, 30, 2},                                                // 2002::/16
    {{0x3f, 0xfe}, 16, 1, 12},                                                // 3ffe::/16
    {{0xfe, 0xc0}, 10, 1, 11},                                                // fec0::/10
    {{0xfc}, 7, 3, 13},                                                       // fc00::/7
    {{0}, 0, 40, 1},                                                          // ::/0
};

const Policy& policyOf(const Bytes16& a) {
  // The table is ordered from the longest prefix down, so the first match is the best.
  for (const Policy& p : kPolicyTable)
    if (commonPrefixLen(a.data(), p.prefix.data(), 16, p.bits) == p.bits) return p;
  return kPolicyTable[std::size(kPolicyTable) - 1];
}

constexpr int kScopeLinkLocal = 0x2;
constexpr int kScopeSiteLocal = 0x5;
constexpr int kScopeGlobal = 0xe;

int scopeOf(const Bytes16& a) {
  if (a[0] == 0xff) return a[1] & 0x0f;  // multicast carries its scope
  bool mapped = ipv4Form(std::vector<std::uint8_t>(a.begin(), a.end())).has_value();
  if (mapped) {
    // IPv4 loopback and link-local addresses are link-local; all others global.
    if (a[12] == 127 || (a[12] == 169 && a[13] == 254)) return kScopeLinkLocal;
    return kScopeGlobal;
  }
  static const Bytes16 kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a == kLoopback) return kScopeLinkLocal;
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return kScopeLinkLocal;
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return kScopeSiteLocal;
  return kScopeGlobal;
}

// -1 when |a| is preferred, 1 when |b| is, 0 when they rank equally.
int compareDestinations(const Destination& a, const Destination& b) {
  // Avoid unusable destinations.
  if (a.source.has_value() != b.source.has_value()) return a.source ? -1 : 1;
  if (!a.source) return 0;
  std::optional<Bytes16> da = as16(a.addr), db = as16(b.addr);
  std::optional<Bytes16> sa = as16(*a.source), sb = as16(*b.source);
  if (!da || !db || !sa || !sb) return 0;

  // Prefer matching scope.
  const int scopeDA = scopeOf(*da), scopeDB = scopeOf(*db);
  const bool scopeMatchA = scopeDA == scopeOf(*sa), scopeMatchB = scopeDB == scopeOf(*sb);
  if (scopeMatchA != scopeMatchB) return scopeMatchA ? -1 : 1;

  // Prefer matching label.
  const Policy& pa = policyOf(*da);
  const Policy& pb = policyOf(*db);
  const bool labelMatchA = pa.label == policyOf(*sa).label;
  const bool labelMatchB = pb.label == policyOf(*sb).label;
  if (labelMatchA != labelMatchB) return labelMatchA ? -1 : 1;

  // Prefer higher precedence.
  if (pa.precedence != pb.precedence) return pa.precedence > pb.precedence ? -1 : 1;

  // Prefer smaller scope.
  if (scopeDA != scopeDB) return scopeDA < scopeDB ? -1 : 1;

  // Longest matching prefix, between destinations of one family, up to the source's
  // network prefix.
  const bool v4A = isIPv4(a.addr.ip), v4B = isIPv4(b.addr.ip);
  if (v4A == v4B) {
    const int offset = v4A ? 12 : 0;
    const int bytes = 16 - offset;
    int lenA = commonPrefixLen(sa->data() + offset, da->data() + offset, bytes,
                               a.sourcePrefixLen);
    int lenB = commonPrefixLen(sb->data() + offset, db->data() + offset, bytes,
                               b.sourcePrefixLen);
    if (lenA != lenB) return lenA > lenB ? -1 : 1;
  }
  return 0;
}

// Prefix length of the interface address equal to |source|, from the netmask; or the
// usual default (64 for IPv6, 32 for IPv4) when no interface shows it.
int prefixLenOf(const IPAddress& source, const ifaddrs* list) {
  const bool v4 = source.ip.size() == 4;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr) continue;
    const std::uint8_t* addr = nullptr;
    const std::uint8_t* mask = nullptr;
    int bytes = 0;
    if (v4 && ifa->ifa_addr->sa_family == AF_INET) {
      addr = reinterpret_cast<const std::uint8_t*>(
          &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr);
      mask = reinterpret_cast<const std::uint8_t*>(
          &reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr);
      bytes = 4;
    } else if (!v4 && ifa->ifa_addr->sa_family == AF_INET6) {
      addr = reinterpret_cast<const std::uint8_t*>(
          &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr);
      mask = reinterpret_cast<const std::uint8_t*>(
          &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask)->sin6_addr);
      bytes = 16;
    } else {
      continue;
    }
    if (std::memcmp(addr, source.ip.data(), static_cast<size_t>(bytes)) != 0) continue;
    int len = 0;
    for (int i = 0; i < bytes; ++i)
      for (unsigned bit = 0x80; bit != 0; bit >>= 1) len += (mask[i] & bit) != 0 ? 1 : 0;
    return len;
  }
  return v4 ? 32 : 64;
}

// The source address that a UDP socket connected to |dest| gets, if any route leads
// there. Connecting a datagram socket sends nothing.
std::optional<IPAddress> sourceFor(const IPAddress& dest) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = 0;
  if (std::optional<std::array<std::uint8_t, 4>> v4 = ipv4Form(dest.ip)) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(9);
    std::memcpy(&sin->sin_addr, v4->data(), 4);
    len = sizeof(sockaddr_in);
    family = AF_INET;
  } else if (dest.ip.size() == 16) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(9);
    std::memcpy(&sin6->sin6_addr, dest.ip.data(), 16);
    // A zone that names no interface leaves the scope unset; such a destination then
    // finds no source and ranks as unusable.
    sin6->sin6_scope_id = zoneIndex(dest.zone).value_or(0);
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return std::nullopt;
  }
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::nullopt;
  std::optional<IPAddress> out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0) {
      if (family == AF_INET) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(
            &reinterpret_cast<const sockaddr_in*>(&local)->sin_addr);
        out = IPAddress{{b[0], b[1], b[2], b[3]}, ""};
      } else {
        const auto* b = reinterpret_cast<const std::uint8_t*>(
            &reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr);
        out = IPAddress{std::vector<std::uint8_t>(b, b + 16), ""};
      }
    }
  }
  close(fd);
  return out;
}

}  // namespace

bool preferDestination(const Destination& a, const Destination& b) {
  return compareDestinations(a, b) < 0;
}

void sortDestinations(std::vector<Destination>* dests) {
  std::stable_sort(dests->begin(), dests->end(), preferDestination);
}

std::vector<Destination> findSources(const std::vector<IPAddress>& addrs) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) list = nullptr;
  std::vector<Destination> out;
  for (const IPAddress& addr : addrs) {
    Destination d{addr, sourceFor(addr), 0};
    if (d.source) d.sourcePrefixLen = prefixLenOf(*d.source, list);
    out.push_back(std::move(d));
  }
  if (list != nullptr) freeifaddrs(list);
  return out;
}

}  // namespace echoround::frontend
