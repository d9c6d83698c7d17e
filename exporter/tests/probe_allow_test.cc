#include <algorithm>

#include <gtest/gtest.h>

#include "exporter/config/probe_allow.h"

namespace echoround::exporter {
namespace {

IPAddress address(const char* text) {
  const std::optional<IPAddress> a = parseAddressLiteral(
      text, std::string_view(text).find(':') == std::string_view::npos ? AddressFamily::kIPv4
                                                                        : AddressFamily::kIPv6);
  EXPECT_TRUE(a) << text;
  return a.value_or(IPAddress{});
}

TEST(ProbeAllow, ReadsAddressesAndPrefixes) {
  std::string err;
  const auto allow = parseProbeAllow("192.0.2.0/24,2001:db8::/64,198.51.100.7,127.0.0.0/8", &err);
  ASSERT_TRUE(allow) << err;
  ASSERT_EQ(allow->size(), 4u);
  struct Case {
    const char* addr;
    bool in;
  } cases[] = {{"192.0.2.0", true},      {"192.0.2.255", true},     {"192.0.3.1", false},
               {"::ffff:192.0.2.9", true}, {"2001:db8::1", true},   {"2001:db8:0:1::1", false},
               {"198.51.100.7", true},    {"198.51.100.8", false},   {"127.255.1.2", true},
               {"::1", false}};
  for (const Case& c : cases) {
    const IPAddress a = address(c.addr);
    const bool in = std::any_of(allow->begin(), allow->end(),
                                [&](const HostSpec& s) { return covers(s, a); });
    EXPECT_EQ(in, c.in) << c.addr;
  }
  // IPv6 items admit no IPv4 address, however it is spelled.
  const auto v6 = parseProbeAllow("::/0,::ffff:0:0/96,::ffff:198.51.100.7,fe80::1%lo", &err);
  ASSERT_TRUE(v6) << err;
  for (const Case& c : std::initializer_list<Case>{{"::ffff:198.51.100.7", false}, {"198.51.100.7", false},
                                                   {"::ffff:127.0.0.1", false}, {"2001:db8::1", true},
                                                   {"::1", true}, {"fe80::1%lo", true}, {"fe80::1%eth0", false}}) {
    const IPAddress a = address(c.addr);
    const bool in = std::any_of(v6->begin(), v6->end(), [&](const HostSpec& s) { return covers(s, a); });
    EXPECT_EQ(in, c.in) << c.addr;
  }
  for (const char* bad : {"", "192.0.2.0/24,", "gateway.example", "192.0.2.0/33"}) {
    EXPECT_FALSE(parseProbeAllow(bad, &err)) << bad;
    EXPECT_EQ(err.rfind("invalid --probe.allow item", 0), 0u) << err;
  }
}

}  // namespace
}  // namespace echoround::exporter
