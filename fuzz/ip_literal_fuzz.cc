// The IP literal readers, against the C library's inet_pton where both read the same
// forms, and through the address text and back.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "echoround/address.h"
#include "frontend/lookup_internal.h"
#include "fuzz/fuzz_check.h"

namespace {

using echoround::IPAddress;
using namespace echoround::frontend;

std::optional<std::vector<std::uint8_t>> inetPton(int family, std::string_view text) {
  const std::string s(text);
  if (s.find('\0') != std::string::npos) return std::nullopt;
  std::uint8_t buf[16];
  if (inet_pton(family, s.c_str(), buf) != 1) return std::nullopt;
  return std::vector<std::uint8_t>(buf, buf + (family == AF_INET ? 4 : 16));
}

// A dotted number with a leading zero ("010"): read as decimal here, refused by inet_pton.
bool hasLeadingZero(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const bool starts = i == 0 || text[i - 1] == '.' || text[i - 1] == ':';
    if (starts && text[i] == '0' && text[i + 1] >= '0' && text[i + 1] <= '9') return true;
  }
  return false;
}

void checkIPv4(std::string_view text) {
  const std::optional<IPAddress> got = parseIPv4(text);
  const auto want = inetPton(AF_INET, text);
  if (want) {
    FUZZ_CHECK(got && got->ip == *want && got->zone.empty());
  } else if (got) {
    FUZZ_CHECK(hasLeadingZero(text));
  }
  if (got) {
    FUZZ_CHECK(got->ip.size() == 4);
    const std::optional<IPAddress> again = parseIPv4(got->String());
    FUZZ_CHECK(again && again->ip == got->ip);
  }
}

void checkIPv6(std::string_view text) {
  const std::optional<IPAddress> got = parseIPv6(text);
  const std::size_t pct = text.find('%');
  const std::string_view addrPart = text.substr(0, pct);
  const bool zoneOK = pct == std::string_view::npos || pct + 1 < text.size();
  const auto want = inetPton(AF_INET6, addrPart);
  if (want && zoneOK) {
    FUZZ_CHECK(got && got->ip == *want);
  } else if (got) {
    // inet_pton refuses leading zeros in a trailing dotted part; nothing else differs.
    FUZZ_CHECK(zoneOK && addrPart.find('.') != std::string_view::npos && hasLeadingZero(addrPart));
  }
  if (!got) return;
  FUZZ_CHECK(got->ip.size() == 16);
  FUZZ_CHECK(got->zone == (pct == std::string_view::npos ? "" : text.substr(pct + 1)));
  // The address text reads back to the same address: as IPv6, or for the mapped form
  // as the IPv4 address it stands for (with a zone, dotted text and zone are no literal).
  const std::string shown = got->String();
  const std::optional<IPAddress> again = parseIPLiteral(shown);
  if (echoround::isIPv4(got->ip)) {
    const auto v4 = echoround::ipv4Form(got->ip);
    if (got->zone.empty()) {
      FUZZ_CHECK(v4 && again && again->ip == std::vector<std::uint8_t>(v4->begin(), v4->end()));
    }
  } else {
    FUZZ_CHECK(again && again->ip == got->ip && again->zone == got->zone);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = echoround::fuzz::asText(data, size);
  checkIPv4(text);
  checkIPv6(text);
  const std::optional<IPAddress> lit = parseIPLiteral(text);
  const std::size_t mark = text.find_first_of(".:");
  if (mark == std::string_view::npos) {
    FUZZ_CHECK(!lit);
  } else if (text[mark] == '.') {
    FUZZ_CHECK(lit.has_value() == parseIPv4(text).has_value());
  } else {
    FUZZ_CHECK(lit.has_value() == parseIPv6(text).has_value());
  }
  return 0;
}
