#include "exporter/groups/descriptors.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exporter/config/targets.h"
#include "exporter/probing/probe.h"
#include "exporter/probing/probe_names.h"

namespace echoround::exporter {
namespace {

// The descriptors a configuration's cycles hold at once: per Pinger (groups of the same
// settings share one, and their targets add up to its lanes) and family, the sockets of
// its write lanes and their receivers' wake-up descriptors.
TEST(Descriptors, EachCycleCountsTheSocketsOfItsLanes) {
  std::string err;
  auto group = [&](const std::string& name, const char* host, int ttl, SocketKind kind) {
    GroupConfig g;
    g.name = name;
    g.hosts.push_back(*parseHost(host, &err));
    g.ttl = ttl;
    g.sockets = kind;
    return g;
  };
  const std::uint64_t base = baseDescriptors(kMinProbesInFlight, false);
  const struct {
    const char* what;
    std::vector<GroupConfig> groups;
    std::uint64_t cycles;
  } kCases[] = {
      {"one small raw cycle: its socket and wake-up", {group("a", "127.0.0.1", 0, SocketKind::kRaw)}, 2},
      {"both families", {group("a", "127.0.0.1", 0, SocketKind::kRaw), group("b", "::1", 0, SocketKind::kRaw)}, 4},
      {"a /21 raw: 8 lanes, 7 of them send-only sockets",
       {group("a", "192.0.2.0/21", 0, SocketKind::kRaw)}, 9},
      {"a /21 of datagram sockets: 8 sockets and 8 receivers",
       {group("a", "192.0.2.0/21", 0, SocketKind::kDatagram)}, 16},
      {"raw_then_datagram may fall back", {group("a", "192.0.2.0/21", 0, SocketKind::kRawThenDatagram)}, 16},
      {"eight /24 of the same settings share a cycle of 8 lanes",
       {group("a", "192.0.2.0/24", 0, SocketKind::kRaw), group("b", "192.0.3.0/24", 0, SocketKind::kRaw),
        group("c", "192.0.4.0/24", 0, SocketKind::kRaw), group("d", "192.0.5.0/24", 0, SocketKind::kRaw),
        group("e", "192.0.6.0/24", 0, SocketKind::kRaw), group("f", "192.0.7.0/24", 0, SocketKind::kRaw),
        group("g", "192.0.8.0/24", 0, SocketKind::kRaw), group("h", "192.0.9.0/24", 0, SocketKind::kRaw)},
       9},
      {"two /24 of their own settings: two cycles of 2 lanes",
       {group("a", "192.0.2.0/24", 1, SocketKind::kRaw), group("b", "192.0.3.0/24", 2, SocketKind::kRaw)}, 6},
  };
  for (const auto& c : kCases) {
    Config config;
    config.groups = c.groups;
    EXPECT_EQ(descriptorsNeeded(config, kMinProbesInFlight, false) - base, c.cycles) << c.what;
  }
}

// The lookups of /probe hold descriptors only when they are switched on: a limit that
// fits a configuration without them refuses it with them, and the probes in flight get
// what the lookups leave.
TEST(Descriptors, ProbeLookupsCountOnlyWhenOn) {
  std::string err;
  GroupConfig g;
  g.name = "a";
  g.hosts.push_back(*parseHost("192.0.2.0/24", &err));
  Config config;
  config.groups.push_back(g);
  const std::uint64_t lookups = kMaxProbeLookups * kProbeLookupDescriptors;
  const std::uint64_t without = descriptorsNeeded(config, kMinProbesInFlight, false);
  EXPECT_EQ(descriptorsNeeded(config, kMinProbesInFlight, true), without + lookups);

  const FileLimit fits{without, without};
  EXPECT_EQ(checkDescriptors(config, fits, kMinProbesInFlight, false), "");
  const std::string refused = checkDescriptors(config, fits, kMinProbesInFlight, true);
  EXPECT_NE(refused.find("need up to " + std::to_string(without + lookups) + " open files"), std::string::npos)
      << refused;
  EXPECT_NE(refused.find("more than the limit of " + std::to_string(without)), std::string::npos) << refused;

  // Half of what is left goes to the probes: the lookups take their part first.
  const std::uint64_t left = 100 * kProbeDescriptors * 2;
  const FileLimit roomy{descriptorsNeeded(config, 0, false) + left, 1u << 20};
  EXPECT_EQ(probesInFlight(config, roomy, false), 100u);
  EXPECT_EQ(probesInFlight(config, roomy, true), (left - lookups) / 2 / kProbeDescriptors);
}

// Each listening socket past the first holds its socket and its server thread's wake-up
// descriptor for the whole run: a limit that fits one listener exactly fits no more,
// and the probes get less of what is left.
TEST(Descriptors, EveryListenerPastTheFirstCountsAgainstTheLimit) {
  const Config config;
  const std::uint64_t need = descriptorsNeeded(config, kMinProbesInFlight, false);
  EXPECT_EQ(checkDescriptors(config, FileLimit{need, need, 1}, kMinProbesInFlight, false), "");
  EXPECT_EQ(checkDescriptors(config, FileLimit{need, need, 3}, kMinProbesInFlight, false),
            "the configuration's cycles need up to " + std::to_string(need + 4) +
                " open files, more than the limit of " + std::to_string(need) +
                " (raise LimitNOFILE, or ulimit -n, to at least that)");
  EXPECT_EQ(checkDescriptors(config, FileLimit{need + 4, need + 4, 3}, kMinProbesInFlight, false), "");
  const std::uint64_t roomy = descriptorsNeeded(config, 0, false) + 1000 * kProbeDescriptors;
  EXPECT_GT(probesInFlight(config, FileLimit{roomy, roomy, 1}, false),
            probesInFlight(config, FileLimit{roomy, roomy, 200}, false));
}

}  // namespace
}  // namespace echoround::exporter
