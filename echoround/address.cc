#include "echoround/address.h"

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
      if (j - i > bestLen) {
        bestStart = i;
        bestLen = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == bestStart) {
        out += "::";
        i += bestLen - 1;
        continue;
      }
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

}  // namespace echoround
