// The --probe.allow list: its reader and the test of an address against one item.
#include "exporter/config/probe_allow.h"

#include <algorithm>
#include <cstdint>

#include "exporter/base/text.h"

namespace echoround::exporter {

std::optional<std::vector<HostSpec>> parseProbeAllow(const std::string& text, std::string* err) {
  std::vector<HostSpec> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    // Any prefix length: an allowed prefix is never expanded, so /8 or ::/0 are fine.
    const std::size_t slash = item.find('/');
    const std::string addr = item.substr(0, slash);
    const AddressFamily family =
        addr.find(':') == std::string::npos ? AddressFamily::kIPv4 : AddressFamily::kIPv6;
    std::optional<IPAddress> base = parseAddressLiteral(addr, family);
    HostSpec h;
    h.text = item;
    bool ok = base.has_value();
    if (ok && slash != std::string::npos) {
      const std::string len = item.substr(slash + 1);
      const int max = family == AddressFamily::kIPv4 ? 32 : 128;
      ok = !len.empty() && len.size() <= 3 && base->zone.empty() &&
           std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           std::stoi(len) <= max;
      if (ok) {
        h.kind = HostKind::kPrefix;
        h.prefixLen = std::stoi(len);
      }
    } else {
      h.kind = HostKind::kAddress;
    }
    if (!ok) {
      *err = "invalid --probe.allow item " + quoted(item) + ": want an address or a prefix";
      return std::nullopt;
    }
    h.base = *base;
    out.push_back(std::move(h));
    at = comma + 1;
  }
  return out;
}

bool covers(const HostSpec& spec, const IPAddress& addr) {
  if (spec.kind == HostKind::kName) return false;
  const std::vector<std::uint8_t>& want = spec.base.ip;
  // An IPv4 address, also in the IPv4-mapped form, is in IPv4 items only: an IPv6 item
  // (::/0, ::ffff:0:0/96) admits none.
  std::vector<std::uint8_t> got(addr.ip.begin(), addr.ip.end());
  if (isIPv4(addr)) got.erase(got.begin(), got.end() - 4);
  if (got.size() != want.size()) return false;
  if (spec.kind == HostKind::kAddress) return got == want && addr.zone == spec.base.zone;
  if (!addr.zone.empty()) return false;
  int bits = spec.prefixLen;
  for (std::size_t i = 0; i < want.size() && bits > 0; ++i, bits -= 8) {
    const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((want[i] & mask) != (got[i] & mask)) return false;
  }
  return true;
}

}  // namespace echoround::exporter
