#include "exporter/groups/sockets.h"

#include <string>

#include <gtest/gtest.h>

namespace echoround::exporter {
namespace {

Config groups(const std::string& yaml) {
  std::string err;
  std::optional<Config> c = parseConfig(yaml, "c.yml", &err);
  EXPECT_TRUE(c) << err;
  return c.value_or(Config{});
}

TEST(SocketReports, OnePerSettingInUseWithTheKindItGetsAndWhy) {
  const Config c = groups(
      "groups:\n"
      "  - {name: a, hosts: [192.0.2.1]}\n"
      "  - {name: b, hosts: [192.0.2.2], sockets: datagram}\n"
      "  - {name: c, hosts: [192.0.2.3]}\n"
      "  - {name: d, hosts: [], sockets: raw}\n");  // no hosts: no cycle, no report
  const struct {
    const char* why;
    SocketAccess access;
    const char* first;   // raw_then_datagram's kind
    const char* second;  // datagram's kind
  } kCases[] = {
      {"root", {"", ""}, "raw", "datagram"},
      {"datagram only", {"operation not permitted", ""}, "datagram", "datagram"},
      {"neither", {"operation not permitted", "permission denied"}, "none", "none"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.why);
    const std::vector<SocketReport> r = socketReports(c, k.access);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].setting, SocketKind::kRawThenDatagram);
    EXPECT_EQ(r[0].kind, k.first);
    EXPECT_EQ(r[1].setting, SocketKind::kDatagram);
    EXPECT_EQ(r[1].kind, k.second);
  }
  const std::vector<SocketReport> none = socketReports(c, {"operation not permitted", "permission denied"});
  EXPECT_EQ(none[0].why,
            "raw sockets refused: operation not permitted; datagram sockets refused: permission denied "
            "(needs CAP_NET_RAW, or a group within net.ipv4.ping_group_range)");
}

}  // namespace
}  // namespace echoround::exporter
