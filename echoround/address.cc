#include "echoround/address.h"

#include <net/if.h>

#include <charconv>
#include <cstring>
#include <limits>

#include "echoround/echoround.h"

namespace echoround {

bool isIPv4(const std::vector<std::uint8_t>& ip) { return ipv4Form(ip).has_value(); }

bool isIPv6(const std::vector<std::uint8_t>& ip) { return ip.size() == 16; }

std::optional<std::array<std::uint8_t, 4>> ipv4Form(const std::vector<std::uint8_t>& ip) {
  if (ip.size() == 4) return std::array<std::uint8_t, 4>{ip[0], ip[1], ip[2], ip[3]};
  if (ip.size() != 16) return std::nullopt;
  for (size_t i = 0; i < 10; ++i)
    if (ip[i] != 0) return std::nullopt;
  if (ip[10] != 0xff || ip[11] != 0xff) return std::nullopt;
  return std::array<std::uint8_t, 4>{ip[12], ip[13], ip[14], ip[15]};
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Leading zeros are dropped, yet the last digit is always written: 0x0db8 gives "db8" and 0 gives
// "0".
void appendHex16(std::string* out, unsigned v) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned digit = (v >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      out->push_back(kHex[digit]);
      started = true;
    }
  }
}

}  // namespace

// The zone is appended whatever the address, so two texts can differ where keyOf gives equal keys,
// as with fe80::1 under an interface's name and under its index.
std::string IPAddress::String() const {
  std::string out;
  if (auto v4 = ipv4Form(ip)) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) out.push_back('.');
      out += std::to_string((*v4)[static_cast<size_t>(i)]);
    }
  } else if (ip.size() == 16) {
    unsigned groups[8];
    for (size_t i = 0; i < 8; ++i) groups[i] = (unsigned{ip[2 * i]} << 8) | ip[2 * i + 1];
    // The longest run of two or more zero groups becomes "::"; of equal runs, the first.
    int bestStart = -1, bestLen = 1;
    for (int i = 0; i < 8;) {
      if (groups[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && groups[j] == 0) ++j;
      // With bestLen starting at 1, a lone zero group never wins, and the strict comparison keeps
      // the earlier of equal runs.
      if (j - i > bestLen) {
        bestStart = i;
        bestLen = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == bestStart) {
        out += "::";
        // The loop's own increment steps over the run's last group: in 2001:db8::1 the run starts
        // at 2 with length 5, so i becomes 6, then 7.
        i += bestLen - 1;
        continue;
      }
      // Separators go before a group, so none is added right after "::".
      if (!out.empty() && out.back() != ':') out.push_back(':');
      appendHex16(&out, groups[i]);
    }
  } else {
    // No family: still a distinct key in the target set.
    out.push_back('?');
    for (std::uint8_t b : ip) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  if (!zone.empty()) {
    out.push_back('%');
    out += zone;
  }
  return out;
}

bool isScoped(const std::uint8_t* ip16) {
  if (ip16[0] == 0xfe && (ip16[1] & 0xc0) == 0x80) return true;  // fe80::/10
  if (ip16[0] == 0xff) {
    // The low four bits hold the scope and the high four the flags, so ff12:: counts as link-local
    // like ff02::.
    const int scope = ip16[1] & 0x0f;
    return scope == 1 || scope == 2;
  }
  return false;
}

std::optional<std::uint32_t> zoneIndex(std::string_view zone) {
  if (zone.empty()) return 0;
  if (zone.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), n);
    // Overflow is reported through ec: 4294967296 gives nothing rather than a wrapped index.
    if (ec != std::errc() || end != zone.data() + zone.size()) return std::nullopt;
    return n;
  }
  // One byte must remain for the terminating zero, which a string_view does not guarantee and
  // if_nametoindex needs.
  if (zone.size() >= IF_NAMESIZE) return std::nullopt;
  char name[IF_NAMESIZE] = {};
  std::memcpy(name, zone.data(), zone.size());
  const unsigned index = if_nametoindex(name);
  if (index == 0) return std::nullopt;
  return index;
}

bool AddrKey::isIPv4() const {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kMapped, sizeof kMapped) == 0;
}

std::size_t AddrKey::hash() const {
  // The two halves and the scope, mixed (splitmix64's finalizer).
  std::uint64_t a, b;
  std::memcpy(&a, ip.data(), 8);
  std::memcpy(&b, ip.data() + 8, 8);
  // Multiplying one half first keeps equal halves from cancelling out in the XOR.
  std::uint64_t h = a ^ (b * 0x9e3779b97f4a7c15ULL) ^ (std::uint64_t{scope} << 32);
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return static_cast<std::size_t>(h);
}

AddrKey AddrKey::fromIPv4(const std::uint8_t* ip4) {
  AddrKey k;
  k.ip[10] = 0xff;
  k.ip[11] = 0xff;
  std::memcpy(k.ip.data() + 12, ip4, 4);
  return k;
}

AddrKey AddrKey::fromIPv6(const std::uint8_t* ip16, std::uint32_t scope) {
  AddrKey k;
  std::memcpy(k.ip.data(), ip16, 16);
  // Equality compares scope, so an interface index passed with a global address must be cleared or
  // the key would miss its target.
  k.scope = isScoped(ip16) ? scope : 0;
  return k;
}

std::optional<AddrKey> keyOf(const IPAddress& a) {
  if (auto v4 = ipv4Form(a.ip)) return AddrKey::fromIPv4(v4->data());
  if (a.ip.size() != 16) return std::nullopt;
  if (!isScoped(a.ip.data())) return AddrKey::fromIPv6(a.ip.data(), 0);
  // A scoped address means nothing without its interface: a request could leave through
  // any (or none), and its reply, which carries the interface, would match no target.
  const std::optional<std::uint32_t> scope = zoneIndex(a.zone);
  // Zero covers both an empty zone and a literal "0".
  if (!scope || *scope == 0) return std::nullopt;
  return AddrKey::fromIPv6(a.ip.data(), *scope);
}

IPAddress addressOf(const AddrKey& k) {
  IPAddress a;
  if (k.isIPv4()) {
    a.ip.assign(k.ipv4(), k.ipv4() + 4);
    return a;
  }
  a.ip.assign(k.ip.begin(), k.ip.end());
  if (k.scope != 0) {
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(k.scope, name) != nullptr) {
      a.zone = name;
    } else {
      // zoneIndex reads this decimal text back as the same index.
      a.zone = std::to_string(k.scope);
    }
  }
  return a;
}

bool IPAddress::Key(TargetKey* key) const {
  const std::optional<AddrKey> k = keyOf(*this);
  if (!k) return false;
  key->IP = k->ip;
  key->Scope = k->scope;
  return true;
}

bool IPAddress::IsIPv4() const { return isIPv4(ip); }

}  // namespace echoround
