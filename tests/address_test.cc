/*
 * Checks how raw address bytes become text and which family they are given. Both depend on the
 * length and, for 16 bytes, on the IPv4-mapped prefix, so the cases sit close to those limits.
 */
#include <gtest/gtest.h>

#include "echoround/address.h"
#include "echoround/echoround.h"

namespace echoround {
namespace {

// Leading zeros of a group are dropped, so 0x0e 0xf0 gives ef0. Bytes of a length that fits no
// family are written as a question mark and their hex digits: 1, 2, 3 gives ?010203.
TEST(AddressText, WritesEachFamilyInItsForm) {
  const struct {
    std::vector<std::uint8_t> ip;
    std::string zone;
    const char* want;
  } kCases[] = {
      {{127, 0, 0, 1}, "", "127.0.0.1"},
      {{0, 0, 0, 0}, "", "0.0.0.0"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, "", "192.0.2.1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "", "::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "", "::"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "", "2001:db8::1"},
      // A single zero group is never shortened.
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "", "2001:db8:0:1:1:1:1:1"},
      // Of two equally long runs the first is shortened.
      {{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1}, "", "2001::1:1:0:0:1"},
      // The longer run wins even when it comes second.
      {{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "", "2001:0:0:1::1"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "eth0", "fe80::1%eth0"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 1, 2, 3, 4}, "", "::fffe:102:304"},
      {{0xab, 0xcd, 0x0e, 0xf0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "", "abcd:ef0::"},
      {{1, 2, 3}, "", "?010203"},
      {{}, "", "?"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ((IPAddress{c.ip, c.zone}.String()), c.want);
  }
}

// A mapped address satisfies both predicates, so a true isIPv6 does not rule out IPv4; code that
// must tell them apart has to ask isIPv4 too.
TEST(AddressFamily, MappedCountsAsIPv4AndOtherLengthsAsNone) {
  const std::vector<std::uint8_t> v4 = {10, 0, 0, 1};
  const std::vector<std::uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  const std::vector<std::uint8_t> v6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The ff ff marker is in place but the byte before it is 1, so the zeros ahead of the marker
  // must be checked as well.
  const std::vector<std::uint8_t> almostMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 10, 0, 0, 1};
  EXPECT_TRUE(isIPv4(v4));
  EXPECT_FALSE(isIPv6(v4));
  EXPECT_TRUE(isIPv4(mapped));
  EXPECT_TRUE(isIPv6(mapped));
  EXPECT_EQ(ipv4Form(mapped), (std::array<std::uint8_t, 4>{10, 0, 0, 1}));
  EXPECT_FALSE(isIPv4(v6));
  EXPECT_TRUE(isIPv6(v6));
  EXPECT_FALSE(isIPv4(almostMapped));
  // Lengths 0, 3, 5 and 17: empty, one off 4 on either side, and one above 16.
  for (const auto& none : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{1, 2, 3},
                           std::vector<std::uint8_t>(5, 0), std::vector<std::uint8_t>(17, 0)}) {
    EXPECT_FALSE(isIPv4(none));
    EXPECT_FALSE(isIPv6(none));
  }
}

}  // namespace
}  // namespace echoround
