#include "python/target_set.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace echoround::python {
namespace {

// The longest IP literal: a full IPv6 address in the mapped notation, then a zone as long
// as an interface name may be, or an index of ten digits.
constexpr std::size_t kMaxLiteral = 45 + 1 + 64;

// The interface index of |zone|: its value when it is all digits and fits 32 bits, else
// the index of the interface of that name; 0 when there is none.
std::uint32_t zoneScope(const std::string& zone) {
  if (zone.empty()) return 0;
  if (zone.find_first_not_of("0123456789") == std::string::npos) {
    std::uint64_t value = 0;
    for (char c : zone) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > UINT32_MAX) return 0;
    }
    return static_cast<std::uint32_t>(value);
  }
  return if_nametoindex(zone.c_str());
}

// The 16-byte form of a target: IPv4 as ::ffff:a.b.c.d.
std::array<std::uint8_t, 16> keyBytes(const IPAddress& a) {
  std::array<std::uint8_t, 16> k{};
  if (a.ip.size() == 4) {
    k[10] = 0xff;
    k[11] = 0xff;
    std::memcpy(k.data() + 12, a.ip.data(), 4);
  } else {
    std::memcpy(k.data(), a.ip.data(), 16);
  }
  return k;
}

bool sameTarget(const Target& a, const Target& b) {
  const std::array<std::uint8_t, 16> ka = keyBytes(a);
  if (ka != keyBytes(b)) return false;
  if (!isScoped(ka.data())) return true;
  // A zone that names no interface is told apart by its text.
  return a.scope == b.scope && (a.scope != 0 || a.zone == b.zone);
}

std::size_t hashOf(const Target& t) {
  const std::array<std::uint8_t, 16> k = keyBytes(t);
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  const auto mix = [&h](std::uint8_t byte) {
    h ^= byte;
    h *= 1099511628211ULL;
  };
  for (std::uint8_t byte : k) mix(byte);
  if (isScoped(k.data())) {
    for (int shift = 0; shift < 32; shift += 8) mix(static_cast<std::uint8_t>(t.scope >> shift));
    if (t.scope == 0) {
      for (char c : t.zone) mix(static_cast<std::uint8_t>(c));
    }
  }
  return static_cast<std::size_t>(h ^ (h >> 29));
}

}  // namespace

bool isScoped(const std::uint8_t* ip16) {
  if (ip16[0] == 0xfe && (ip16[1] & 0xc0) == 0x80) return true;
  const int scope = ip16[1] & 0x0f;
  return ip16[0] == 0xff && (scope == 1 || scope == 2);
}

std::optional<IPAddress> parseIPLiteral(std::string_view text) {
  if (text.empty() || text.size() > kMaxLiteral || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  char buf[kMaxLiteral + 1];
  if (text.find(':') == std::string_view::npos) {
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    IPAddress a{std::vector<std::uint8_t>(4), ""};
    if (inet_pton(AF_INET, buf, a.ip.data()) != 1) return std::nullopt;
    return a;
  }
  const std::size_t percent = text.find('%');
  const std::string_view host = text.substr(0, percent);
  std::memcpy(buf, host.data(), host.size());
  buf[host.size()] = '\0';
  IPAddress a{std::vector<std::uint8_t>(16), ""};
  if (inet_pton(AF_INET6, buf, a.ip.data()) != 1) return std::nullopt;
  if (percent != std::string_view::npos) {
    a.zone = std::string(text.substr(percent + 1));
    if (a.zone.empty()) return std::nullopt;
  }
  return a;
}

std::optional<IPAddress> addressOfBytes(std::string_view bytes, std::string_view zone) {
  if (bytes.size() != 4 && bytes.size() != 16) return std::nullopt;
  if (!zone.empty() && (bytes.size() == 4 || zone.find('\0') != std::string_view::npos)) {
    return std::nullopt;
  }
  IPAddress a;
  a.ip.assign(bytes.begin(), bytes.end());
  a.zone = std::string(zone);
  return a;
}

bool networkHosts(const std::vector<std::uint8_t>& base, int prefix, std::uint64_t limit,
                  std::vector<IPAddress>* out, std::string* why) {
  const int bits = static_cast<int>(base.size()) * 8;
  if ((bits != 32 && bits != 128) || prefix < 0 || prefix > bits) {
    *why = "not a network";
    return false;
  }
  const int hostBits = bits - prefix;
  if (hostBits >= 63 || (std::uint64_t{1} << hostBits) > limit + 2) {
    *why = "a network of more than " + std::to_string(limit) + " hosts";
    return false;
  }
  const std::uint64_t size = std::uint64_t{1} << hostBits;
  std::uint64_t first = 1;
  std::uint64_t end = bits == 32 ? size - 1 : size;  // IPv4 leaves out the broadcast address
  if (hostBits <= 1) {
    first = 0;
    end = size;
  }
  // The host bits lie within the low 64 bits (all 32 of IPv4): the offset is added there.
  const std::size_t lowStart = base.size() == 4 ? 0 : 8;
  const std::size_t lowBytes = base.size() - lowStart;
  std::uint64_t low = 0;
  for (std::size_t i = 0; i < lowBytes; ++i) low = (low << 8) | base[lowStart + i];
  out->reserve(out->size() + static_cast<std::size_t>(end - first));
  for (std::uint64_t off = first; off < end; ++off) {
    IPAddress a{base, ""};
    std::uint64_t v = low + off;
    for (std::size_t i = lowBytes; i-- > 0;) {
      a.ip[lowStart + i] = static_cast<std::uint8_t>(v);
      v >>= 8;
    }
    out->push_back(std::move(a));
  }
  return true;
}

std::shared_ptr<const IPAddress> TargetSet::Insert(IPAddress addr,
                                                   const std::shared_ptr<TargetSet>& owner,
                                                   std::uint32_t* index) {
  Target t;
  t.ip = std::move(addr.ip);
  t.zone = std::move(addr.zone);
  if (t.ip.size() == 16 && isScoped(t.ip.data())) t.scope = zoneScope(t.zone);
  if ((targets_.size() + 1) * 2 > slots_.size()) grow();
  const std::size_t slot = slotOf(t);
  if (slots_[slot] != 0) {
    *index = slots_[slot] - 1;
    return nullptr;
  }
  t.index = static_cast<std::uint32_t>(targets_.size());
  const std::array<std::uint8_t, 16> key = keyBytes(t);
  const bool v4 = t.ip.size() == 4 || (key[10] == 0xff && key[11] == 0xff &&
                                       std::all_of(key.begin(), key.begin() + 10,
                                                   [](std::uint8_t b) { return b == 0; }));
  (v4 ? has4_ : has6_) = true;
  targets_.push_back(std::move(t));
  slots_[slot] = static_cast<std::uint32_t>(targets_.size());
  *index = targets_.back().index;
  // Shares |owner|'s count: the Pinger keeps the set alive, not one block per target.
  return std::shared_ptr<const IPAddress>(owner, &targets_.back());
}

std::size_t TargetSet::slotOf(const Target& t) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hashOf(t) & mask;; at = (at + 1) & mask) {
    if (slots_[at] == 0 || sameTarget(targets_[slots_[at] - 1], t)) return at;
  }
}

void TargetSet::grow() {
  std::vector<std::uint32_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : old.size() * 2, 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::uint32_t entry : old) {
    if (entry == 0) continue;
    std::size_t at = hashOf(targets_[entry - 1]) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = entry;
  }
}

}  // namespace echoround::python
