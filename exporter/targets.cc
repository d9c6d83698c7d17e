#include "exporter/targets.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>

namespace echoround::exporter {
namespace {

// An address literal of |family| (AF_INET: 4 bytes, AF_INET6: 16), without a zone.
bool parseIP(int family, const std::string& text, IPAddress* out) {
  unsigned char buf[16];
  if (inet_pton(family, text.c_str(), buf) != 1) return false;
  out->ip.assign(buf, buf + (family == AF_INET ? 4 : 16));
  out->zone.clear();
  return true;
}

bool parseIPv4(const std::string& text, IPAddress* out) { return parseIP(AF_INET, text, out); }
bool parseIPv6(const std::string& text, IPAddress* out) { return parseIP(AF_INET6, text, out); }

// True for empty text as well; parseHost has refused that before it asks.
bool looksNumeric(std::string_view text) {
  for (const char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
  return true;
}

// The 253-byte limit applies after one trailing dot is dropped. |label| counts the bytes since the
// last dot, so "a..b" fails at the second dot, and "a.." fails at the final return.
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

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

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
    const std::string addrText(text.substr(0, slash));
    const std::string_view lenText = text.substr(slash + 1);
    int bits = 0;
    if (parseIPv4(addrText, &spec.base)) {
      bits = 32;
    } else if (parseIPv6(addrText, &spec.base)) {
      bits = 128;
    } else {
      *err = "invalid prefix " + quoted(text) + ": " + quoted(addrText) +
             " is not an IP address";
      return std::nullopt;
    }
    int len = -1;
    const auto [end, ec] = std::from_chars(lenText.data(), lenText.data() + lenText.size(), len);
    if (lenText.empty() || ec != std::errc() || end != lenText.data() + lenText.size() ||
        len < 0 || len > bits || (lenText.size() > 1 && lenText[0] == '0')) {
      *err = "invalid prefix " + quoted(text) + ": the length must be a number from 0 to " +
             std::to_string(bits);
      return std::nullopt;
    }
    const int hostBits = bits - len;
    if (hostBits > 20) {
      *err = "prefix " + quoted(text) + " is too large: at most 2^20 addresses (/" +
             std::to_string(bits - 20) + ") are expanded";
      return std::nullopt;
    }
    // Clear the host bits, so that member 0 is the prefix's first address.
    for (int b = len; b < bits; ++b) {
      spec.base.ip[static_cast<std::size_t>(b / 8)] &=
          static_cast<std::uint8_t>(~(0x80u >> (b % 8)));
    }
    spec.kind = HostKind::kPrefix;
    spec.prefixLen = len;
    spec.count = std::uint64_t{1} << hostBits;
    return spec;
  }
  const std::string full(text);
  if (parseIPv4(full, &spec.base)) {
    spec.kind = HostKind::kAddress;
    return spec;
  }
  if (full.find(':') != std::string::npos) {
    const std::size_t percent = full.find('%');
    if (parseIPv6(full.substr(0, percent), &spec.base) &&
        (percent == std::string::npos || percent + 1 < full.size())) {
      if (percent != std::string::npos) spec.base.zone = full.substr(percent + 1);
      spec.kind = HostKind::kAddress;
      return spec;
    }
    *err = "invalid IPv6 address " + quoted(text);
    return std::nullopt;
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

// Makes spellings of one name hash alike: "GW.Example." and "gw.example" land in the same shard.
std::string nameIdentity(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<Shard> parseShard(std::string_view text, std::string* err) {
  const std::size_t slash = text.find('/');
  Shard s;
  // The whole text must be digits: unsigned from_chars takes no sign and reports overflow, and the
  // end check refuses the "3/4" left over from "2/3/4".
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
  // Each round jumps to a later bucket, and the last one below |buckets| wins. The divisor is at
  // most 2^31, so |j| always grows and the loop ends. Adding a bucket moves keys only into the new
  // one.
  while (j < static_cast<std::int64_t>(buckets)) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    j = static_cast<std::int64_t>(static_cast<double>(b + 1) *
                                  (static_cast<double>(std::int64_t{1} << 31) /
                                   static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<std::uint32_t>(b);
}

// Exporters that split one target list must compute the same value here; changing either hash
// reassigns targets between shards.
std::uint32_t shardOf(std::string_view identity, std::uint32_t n) {
  return jumpHash(fnv1a64(identity), n) + 1;
}

}  // namespace echoround::exporter
