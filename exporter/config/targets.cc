// Configured targets: IP literals, CIDR prefixes and their members, host names and
// their identity, and the shard a target falls into.
#include "exporter/config/targets.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>

#include "exporter/base/text.h"

namespace echoround::exporter {
namespace {

bool looksNumeric(std::string_view text) {
  for (const char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
  return true;
}

bool validName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    if (++label > 63) return false;
  }
  return label > 0;
}

}  // namespace

std::optional<IPAddress> parseAddressLiteral(std::string_view text, AddressFamily family) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string_view zone;
  if (family == AddressFamily::kIPv6) {
    const std::size_t percent = text.find('%');  // the first: a zone may hold one too
    if (percent != std::string_view::npos) {
      zone = text.substr(percent + 1);
      text = text.substr(0, percent);
      if (!validInterfaceName(zone)) return std::nullopt;
    }
  }
  const int af = family == AddressFamily::kIPv4 ? AF_INET : AF_INET6;
  unsigned char buf[16];
  if (::inet_pton(af, std::string(text).c_str(), buf) != 1) return std::nullopt;
  IPAddress addr;
  addr.ip.assign(buf, buf + (af == AF_INET ? 4 : 16));
  addr.zone = std::string(zone);
  return addr;
}

bool validInterfaceName(std::string_view name) {
  return !name.empty() && name.size() < IF_NAMESIZE && name != "." && name != ".." &&
         validUTF8(name) &&
         std::none_of(name.begin(), name.end(), [](char c) {
           return c == '/' || c == ':' || c == ' ' || c == '\t' || c == '\n' ||
                  c == '\r' || c == '\v' || c == '\f' || c == '\0';
         });
}

bool isIPv4(const IPAddress& addr) { return addr.IsIPv4(); }

bool needsZone(const IPAddress& addr) {
  if (addr.ip.size() != 16) return false;
  const std::uint8_t a = addr.ip[0];
  const std::uint8_t b = addr.ip[1];
  if (a == 0xfe && (b & 0xc0) == 0x80) return true;  // fe80::/10
  const int scope = b & 0x0f;
  return a == 0xff && (scope == 1 || scope == 2);     // interface- and link-local multicast
}

namespace {

// The IPv4 address of an IPv4-mapped one, in place: its last 4 bytes.
void unmap(IPAddress* addr) { addr->ip.erase(addr->ip.begin(), addr->ip.end() - 4); }

// A CIDR prefix, "ADDRESS/LEN" with the slash at |slash|, into |spec|; one within
// ::ffff:0:0/96 is the IPv4 prefix it maps.
bool parsePrefix(std::string_view text, std::size_t slash, HostSpec& spec, std::string* err) {
  const std::string addrText(text.substr(0, slash));
  const std::string_view lenText = text.substr(slash + 1);
  int bits = 0;
  if (auto v4 = parseAddressLiteral(addrText, AddressFamily::kIPv4)) {
    spec.base = std::move(*v4);
    bits = 32;
  } else if (auto v6 = parseAddressLiteral(addrText, AddressFamily::kIPv6);
             v6 && v6->zone.empty()) {
    spec.base = std::move(*v6);
    bits = 128;
  } else {
    *err = "invalid prefix " + quoted(text) + ": " + quoted(addrText) +
           " is not an IP address";
    return false;
  }
  int len = -1;
  const auto [end, ec] = std::from_chars(lenText.data(), lenText.data() + lenText.size(), len);
  if (lenText.empty() || ec != std::errc() || end != lenText.data() + lenText.size() ||
      len < 0 || len > bits || (lenText.size() > 1 && lenText[0] == '0')) {
    *err = "invalid prefix " + quoted(text) + ": the length must be a number from 0 to " +
           std::to_string(bits);
    return false;
  }
  const int hostBits = bits - len;
  if (hostBits > 20) {
    *err = "prefix " + quoted(text) + " is too large: at most 2^20 addresses (/" +
           std::to_string(bits - 20) + ") are expanded";
    return false;
  }
  // Clear the host bits, so that member 0 is the prefix's first address.
  for (int b = len; b < bits; ++b) {
    spec.base.ip[static_cast<std::size_t>(b / 8)] &=
        static_cast<std::uint8_t>(~(0x80u >> (b % 8)));
  }
  if (bits == 128 && len >= 96 && isIPv4(spec.base)) {
    unmap(&spec.base);
    len -= 96;
  }
  if (needsZone(spec.base)) {
    *err = "prefix " + quoted(text) +
           " is link-local: its addresses name hosts only with a zone; list them as "
           "addresses with %interface";
    return false;
  }
  spec.kind = HostKind::kPrefix;
  spec.prefixLen = len;
  spec.count = std::uint64_t{1} << hostBits;
  return true;
}

// An IPv6 address (with "%zone" for a link-local one) into |spec|; an IPv4-mapped one
// is its IPv4 address.
bool parseIPv6Host(std::string_view text, HostSpec& spec, std::string* err) {
  std::optional<IPAddress> v6 = parseAddressLiteral(text, AddressFamily::kIPv6);
  if (!v6) {
    *err = "invalid IPv6 address " + quoted(text);
    return false;
  }
  // The kernel cannot tell which link such an address is on, and the replies come
  // from the address with the zone of the interface they came in on.
  if (v6->zone.empty() && needsZone(*v6)) {
    *err = "link-local address " + quoted(text) + " needs a zone: " + std::string(text) +
           "%INTERFACE";
    return false;
  }
  if (isIPv4(*v6)) {
    if (!v6->zone.empty()) {
      *err = "IPv4-mapped address " + quoted(text) + " takes no zone";
      return false;
    }
    unmap(&*v6);
  }
  spec.base = std::move(*v6);
  spec.kind = HostKind::kAddress;
  return true;
}

}  // namespace

std::optional<HostSpec> parseHost(std::string_view text, std::string* err) {
  HostSpec spec;
  spec.text = std::string(text);
  if (text.empty()) {
    *err = "empty host";
    return std::nullopt;
  }
  const std::size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    if (!parsePrefix(text, slash, spec, err)) return std::nullopt;
    return spec;
  }
  if (auto v4 = parseAddressLiteral(text, AddressFamily::kIPv4)) {
    spec.base = std::move(*v4);
    spec.kind = HostKind::kAddress;
    return spec;
  }
  if (text.find(':') != std::string_view::npos) {
    if (!parseIPv6Host(text, spec, err)) return std::nullopt;
    return spec;
  }
  if (looksNumeric(text)) {
    *err = "invalid IPv4 address " + quoted(text);
    return std::nullopt;
  }
  if (!validName(text)) {
    *err = "invalid host name " + quoted(text);
    return std::nullopt;
  }
  spec.kind = HostKind::kName;
  return spec;
}

IPAddress prefixMember(const HostSpec& prefix, std::uint64_t i) {
  IPAddress addr = prefix.base;
  // Add |i| to the address as a big-endian number; it fits the host bits.
  for (std::size_t b = addr.ip.size(); b-- > 0 && i != 0;) {
    const std::uint64_t sum = addr.ip[b] + (i & 0xff);
    addr.ip[b] = static_cast<std::uint8_t>(sum);
    i = (i >> 8) + (sum >> 8);
  }
  return addr;
}

std::string hostIdentity(const HostSpec& host) {
  switch (host.kind) {
    case HostKind::kAddress: return host.base.String();
    case HostKind::kPrefix: return host.base.String() + "/" + std::to_string(host.prefixLen);
    case HostKind::kName: break;
  }
  return nameIdentity(host.text);
}

bool leavesOutEnds(const HostSpec& prefix, bool includeNetworkBroadcast) {
  return prefix.kind == HostKind::kPrefix && prefix.base.ip.size() == 4 && prefix.prefixLen <= 30 &&
         !includeNetworkBroadcast;
}

GroupAddresses::Key GroupAddresses::keyOf(const IPAddress& addr) {
  // IPv4 in the mapped part of the IPv6 space, where no IPv6 target is (parseHost makes
  // the mapped form IPv4).
  Key k = addr.ip.size() == 4 ? Key{0xffff} : Key{0};
  for (const std::uint8_t b : addr.ip) k = (k << 8) | b;
  return k;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> GroupAddresses::Take(const HostSpec& host) {
  if (host.kind == HostKind::kName) return {};
  if (!host.base.zone.empty()) {
    if (!zoned_.insert(host.base.String()).second) return {};
    return {{0, 0}};
  }
  std::uint64_t first = 0;
  std::uint64_t last = host.count - 1;
  if (leavesOutEnds(host, networkBroadcast_)) {
    ++first;
    --last;
  }
  const Key base = keyOf(host.base);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs = take(base + first, base + last);
  for (auto& [a, b] : runs) {
    a += first;
    b += first;
  }
  return runs;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> GroupAddresses::take(Key lo, Key hi) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  auto run = [&](Key a, Key b) {
    runs.emplace_back(static_cast<std::uint64_t>(a - lo), static_cast<std::uint64_t>(b - lo));
  };
  // The runs between the ranges taken before. No step goes past |hi|, so none wraps
  // around at the end of the address space.
  auto next = taken_.upper_bound(lo);
  Key at = lo;
  if (next != taken_.begin() && std::prev(next)->second >= lo) {
    if (std::prev(next)->second >= hi) return runs;
    at = std::prev(next)->second + 1;
  }
  for (auto it = next;; ++it) {
    if (it == taken_.end() || it->first > hi) {
      run(at, hi);
      break;
    }
    if (it->first > at) run(at, it->first - 1);
    if (it->second >= hi) break;
    at = it->second + 1;
  }
  // Then [lo, hi] is taken: one range with those it overlaps.
  Key first = lo;
  Key last = hi;
  auto it = next;
  if (it != taken_.begin() && std::prev(it)->second >= lo) {
    --it;
    first = it->first;
  }
  while (it != taken_.end() && it->first <= hi) {
    last = std::max(last, it->second);
    it = taken_.erase(it);
  }
  taken_.emplace(first, last);
  return runs;
}

std::string nameIdentity(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<Shard> parseShard(std::string_view text, std::string* err) {
  const std::size_t slash = text.find('/');
  Shard s;
  auto number = [](std::string_view t, std::uint32_t* v) {
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), *v);
    return !t.empty() && ec == std::errc() && end == t.data() + t.size();
  };
  if (slash == std::string_view::npos || !number(text.substr(0, slash), &s.k) ||
      !number(text.substr(slash + 1), &s.n) || s.n == 0 || s.k == 0 || s.k > s.n) {
    *err = "invalid shard " + quoted(text) + ": want K/N with 1 <= K <= N";
    return std::nullopt;
  }
  return s;
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::uint32_t jumpHash(std::uint64_t key, std::uint32_t buckets) {
  std::int64_t b = -1;
  std::int64_t j = 0;
  while (j < static_cast<std::int64_t>(buckets)) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    j = static_cast<std::int64_t>(static_cast<double>(b + 1) *
                                  (static_cast<double>(std::int64_t{1} << 31) /
                                   static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<std::uint32_t>(b);
}

std::uint32_t shardOf(std::string_view identity, std::uint32_t n) {
  return jumpHash(fnv1a64(identity), n) + 1;
}

}  // namespace echoround::exporter
