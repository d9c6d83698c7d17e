// Address families and the address text.
// Internal: not installed and not exported by the shared library. Besides the library,
// the tool's front end uses it, so that it takes the same addresses as IPv4 and reads
// zones the same way; the tool is built with the static library for that.
#ifndef ECHOROUND_ADDRESS_H_
#define ECHOROUND_ADDRESS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "echoround/echoround.h"

namespace echoround {

// True when the address has a 4-byte form: 4 bytes long, or 16 bytes in the
// IPv4-mapped form ::ffff:a.b.c.d. Asked before isIPv6 wherever a family is chosen.
bool isIPv4(const std::vector<std::uint8_t>& ip);
// True when the address is 16 bytes long.
bool isIPv6(const std::vector<std::uint8_t>& ip);
// The 4-byte form of an address for which isIPv4 holds.
std::optional<std::array<std::uint8_t, 4>> ipv4Form(const std::vector<std::uint8_t>& ip);

// True for a 16-byte address whose meaning depends on the interface: link-local unicast
// (fe80::/10) and interface- or link-local multicast (ff01::/16, ff02::/16 and their
// flag variants). Only such an address takes a zone.
bool isScoped(const std::uint8_t* ip16);

// The one reader of zones. A zone of decimal digits only is an interface index (its
// value, which must fit 32 bits); any other text, "2x" included, is an interface name,
// looked up in the system. Gives the index, or nothing when the name names no interface
// or the number does not fit. The empty zone gives 0 (none).
std::optional<std::uint32_t> zoneIndex(std::string_view zone);

// A compact binary form of an address of a family, used to key targets and replies.
// Two keys are equal exactly when their addresses are the same target: the same address
// text, with the IPv4-mapped and the 4-byte form as one, and a zone counted only on a
// scoped address, where its index and its interface's name are the same zone.
struct AddrKey {
  std::array<std::uint8_t, 16> ip{};  // IPv4: the IPv4-mapped form ::ffff:a.b.c.d
  std::uint32_t scope = 0;            // interface index of a scoped address, else 0

  bool operator==(const AddrKey&) const = default;
  bool isIPv4() const;
  const std::uint8_t* ipv4() const { return ip.data() + 12; }  // the 4 bytes of IPv4
  std::size_t hash() const;

  static AddrKey fromIPv4(const std::uint8_t* ip4);
  static AddrKey fromIPv6(const std::uint8_t* ip16, std::uint32_t scope);
};

// The key of |a|; nothing for an address of no family, and for a scoped address without
// a zone or whose zone names no interface.
std::optional<AddrKey> keyOf(const IPAddress& a);

// The address a key stands for, as a socket reports it: 4 bytes for IPv4; 16 bytes for
// IPv6 with, on a scoped address, the interface's name as zone (its index in decimal
// when it has no name).
IPAddress addressOf(const AddrKey& k);

}  // namespace echoround

#endif  // ECHOROUND_ADDRESS_H_
