// Address families and the address text.
#ifndef ECHOROUND_ADDRESS_H_
#define ECHOROUND_ADDRESS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace echoround {

// True when the address has a 4-byte form: 4 bytes long, or 16 bytes in the
// IPv4-mapped form ::ffff:a.b.c.d. Asked before isIPv6 wherever a family is chosen.
bool isIPv4(const std::vector<std::uint8_t>& ip);
// True when the address is 16 bytes long.
bool isIPv6(const std::vector<std::uint8_t>& ip);
// The 4-byte form of an address for which isIPv4 holds.
std::optional<std::array<std::uint8_t, 4>> ipv4Form(const std::vector<std::uint8_t>& ip);

}  // namespace echoround

#endif  // ECHOROUND_ADDRESS_H_
