#include "exporter/groups/composition.h"

#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "exporter/config/targets.h"

namespace echoround::exporter {
namespace {

// A composed group's targets, one line each.
struct Cell {
  std::string host;
  std::string ip;  // "" for a name without an address
  std::uint32_t block;
  std::uint32_t pos;
  std::shared_ptr<NameState> name;
};
std::vector<Cell> cellsOf(const GroupComposition& c) {
  std::vector<Cell> out;
  for (std::size_t i = 0; i < c.layout->records.size(); ++i) {
    const HostInfo& h = c.hosts[c.layout->host[i]];
    const IPAddress& a = c.layout->records[i];
    out.push_back({h.text, a.ip.empty() ? "" : a.String(), h.block, c.layout->pos[i], h.name});
  }
  return out;
}

const NameLookup kNoNames = [](const std::string&) -> const NameResult* { return nullptr; };

TEST(ComposeGroup, BlocksCellsAndTheShardFilter) {
  std::string err;
  GroupConfig g;
  g.name = "lab";
  for (const char* h : {"192.0.2.9", "198.51.100.0/23", "gw.example", "2001:db8::5"})
    g.hosts.push_back(*parseHost(h, &err));
  auto buckets = std::make_shared<const Buckets>(std::vector<double>{0.001});
  auto state = std::make_shared<NameState>();
  NameResult resolved{state, std::make_shared<IPAddress>(parseHost("192.0.2.1", &err)->base), {}, ""};
  auto lookup = [&](const std::string& id) -> const NameResult* {
    return id == "gw.example" ? &resolved : nullptr;
  };

  const GroupComposition c = composeGroup(g, Shard{}, lookup);
  ASSERT_EQ(c.blocks.size(), 2u);
  EXPECT_EQ(c.blocks[0].title, "lab");  // the hosts that are not prefixes, in rows
  EXPECT_EQ(c.blocks[0].width, 3u);
  EXPECT_EQ(c.blocks[0].height, 1u);
  EXPECT_EQ(c.blocks[1].title, "198.51.100.0/23");
  EXPECT_EQ(c.blocks[1].width, 256u);
  EXPECT_EQ(c.blocks[1].height, 2u);
  const std::vector<Cell> all = cellsOf(c);
  // The prefix's network and broadcast addresses are left out; their cells stay.
  ASSERT_EQ(all.size(), 3u + 510u);
  EXPECT_EQ(all[0].host, "192.0.2.9");
  EXPECT_EQ(all[0].pos, 0u);
  EXPECT_EQ(all[1].ip, "198.51.100.1");
  EXPECT_EQ(all[1].block, 1u);
  EXPECT_EQ(all[1].pos, 1u);
  EXPECT_EQ(all[300].ip, "198.51.101.44");
  EXPECT_EQ(all[300].pos, 300u);
  EXPECT_EQ(all[510].ip, "198.51.101.254");
  const Cell& name = all[511];
  EXPECT_EQ(name.host, "gw.example");
  EXPECT_EQ(name.ip, "192.0.2.1");
  EXPECT_EQ(name.name, state);
  EXPECT_EQ(name.pos, 1u);
  EXPECT_EQ(all[512].pos, 2u);

  // Two shards: every cell in exactly one of them, at the same block and position.
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> seen;
  for (std::uint32_t k = 1; k <= 2; ++k) {
    const std::vector<Cell> part = cellsOf(composeGroup(g, Shard{k, 2}, lookup));
    EXPECT_LT(part.size(), all.size());
    for (const Cell& t : part) ++seen[{t.block, t.pos}];
  }
  ASSERT_EQ(seen.size(), all.size());
  for (const auto& [cell, count] : seen) EXPECT_EQ(count, 1);
}

// Which prefixes lose their first and last address: IPv4 ones of 4 addresses or more,
// unless the group asks for them.
TEST(ComposeGroup, NetworkAndBroadcastAddressesOfIPv4Prefixes) {
  const struct {
    const char* prefix;
    bool include;
    std::size_t targets;
    const char* first;
    const char* last;
  } kCases[] = {
      {"192.0.2.0/24", false, 254, "192.0.2.1", "192.0.2.254"},
      {"192.0.2.0/24", true, 256, "192.0.2.0", "192.0.2.255"},
      {"192.0.2.4/30", false, 2, "192.0.2.5", "192.0.2.6"},
      {"192.0.2.4/31", false, 2, "192.0.2.4", "192.0.2.5"},   // a point-to-point link
      {"192.0.2.4/32", false, 1, "192.0.2.4", "192.0.2.4"},
      {"2001:db8::/126", false, 4, "2001:db8::", "2001:db8::3"},  // IPv6 has no broadcast
  };
  auto buckets = std::make_shared<const Buckets>(std::vector<double>{0.001});
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.prefix) + (c.include ? " included" : ""));
    std::string err;
    GroupConfig g;
    g.name = "p";
    g.includeNetworkBroadcast = c.include;
    g.hosts.push_back(*parseHost(c.prefix, &err));
    const GroupComposition s = composeGroup(g, Shard{}, kNoNames);
    const std::vector<Cell> cells = cellsOf(s);
    ASSERT_EQ(cells.size(), c.targets);
    EXPECT_EQ(cells.front().ip, c.first);
    EXPECT_EQ(cells.back().ip, c.last);
    EXPECT_EQ(s.blocks[0].width * s.blocks[0].height, g.hosts[0].count);
  }
}

// A name of a group with all_addresses has a cell per address; without, the first only.
TEST(ComposeGroup, EveryAddressOfANameWhenAsked) {
  std::string err;
  auto buckets = std::make_shared<const Buckets>(std::vector<double>{0.001});
  NameResult r{std::make_shared<NameState>(), nullptr, {}, ""};
  for (const char* a : {"192.0.2.1", "2001:db8::1", "192.0.2.2"})
    r.all.push_back(std::make_shared<IPAddress>(parseHost(a, &err)->base));
  r.addr = r.all[0];
  for (const bool every : {false, true}) {
    SCOPED_TRACE(every);
    GroupConfig g;
    g.name = "n";
    g.allAddresses = every;
    for (const char* h : {"multi.example", "192.0.2.9"}) g.hosts.push_back(*parseHost(h, &err));
    const std::vector<Cell> cells = cellsOf(composeGroup(g, Shard{}, [&](const std::string& id) {
      return id == "multi.example" ? &r : nullptr;
    }));
    std::vector<std::string> got;
    for (const Cell& t : cells) got.push_back(t.host + " " + t.ip + " " + std::to_string(t.pos));
    if (every) {
      EXPECT_EQ(got, (std::vector<std::string>{"multi.example 192.0.2.1 0", "multi.example 2001:db8::1 1",
                                               "multi.example 192.0.2.2 2", "192.0.2.9 192.0.2.9 3"}));
    } else {
      EXPECT_EQ(got, (std::vector<std::string>{"multi.example 192.0.2.1 0", "192.0.2.9 192.0.2.9 1"}));
    }
    for (const Cell& t : cells) {
      if (t.host == "multi.example") {
        EXPECT_EQ(t.name, r.state);
      }
    }
  }
}

TEST(ComposeGroup, NameNotResolvedYetHasACellWithoutAddress) {
  std::string err;
  GroupConfig g;
  g.name = "n";
  g.hosts.push_back(*parseHost("gw.example", &err));
  auto buckets = std::make_shared<const Buckets>(std::vector<double>{0.001});
  const std::vector<Cell> cells = cellsOf(composeGroup(g, Shard{}, kNoNames));
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells[0].ip, "");
  EXPECT_TRUE(cells[0].name);
}

// One address, however its hosts spell it, is one target of a group: the first host
// that has it keeps it, the later ones leave it out (their cells stay empty), and a
// mapped prefix leaves out the network and broadcast addresses as its IPv4 spelling does.
TEST(ComposeGroup, OneTargetPerAddressHoweverSpelled) {
  const struct {
    std::vector<const char*> hosts;
    bool include;
    std::vector<const char*> targets;  // "host ip"
  } kCases[] = {
      {{"127.8.1.0/30", "127.8.1.1"}, false, {"127.8.1.0/30 127.8.1.1", "127.8.1.0/30 127.8.1.2"}},
      {{"127.8.1.1", "127.8.1.0/30"}, false, {"127.8.1.1 127.8.1.1", "127.8.1.0/30 127.8.1.2"}},
      // The prefix's network address is none of its targets: listed on its own, it is one.
      {{"127.8.1.0/30", "127.8.1.0"}, false,
       {"127.8.1.0/30 127.8.1.1", "127.8.1.0/30 127.8.1.2", "127.8.1.0 127.8.1.0"}},
      {{"127.8.1.0/30", "127.8.1.0"}, true,
       {"127.8.1.0/30 127.8.1.0", "127.8.1.0/30 127.8.1.1", "127.8.1.0/30 127.8.1.2",
        "127.8.1.0/30 127.8.1.3"}},
      {{"::ffff:127.8.1.0/126"}, false, {"::ffff:127.8.1.0/126 127.8.1.1", "::ffff:127.8.1.0/126 127.8.1.2"}},
      {{"127.8.0.1", "127.8.1.0/30", "::ffff:127.8.1.1"}, false,
       {"127.8.0.1 127.8.0.1", "127.8.1.0/30 127.8.1.1", "127.8.1.0/30 127.8.1.2"}},
      // A prefix inside an earlier one, one around earlier ones, one across a boundary.
      {{"127.8.1.0/29", "127.8.1.4/30"}, false,
       {"127.8.1.0/29 127.8.1.1", "127.8.1.0/29 127.8.1.2", "127.8.1.0/29 127.8.1.3",
        "127.8.1.0/29 127.8.1.4", "127.8.1.0/29 127.8.1.5", "127.8.1.0/29 127.8.1.6"}},
      {{"127.8.1.2", "127.8.1.4/31", "127.8.1.0/29"}, false,
       {"127.8.1.2 127.8.1.2", "127.8.1.4/31 127.8.1.4", "127.8.1.4/31 127.8.1.5", "127.8.1.0/29 127.8.1.1",
        "127.8.1.0/29 127.8.1.3", "127.8.1.0/29 127.8.1.6"}},
      {{"2001:db8::2", "2001:db8::/126", "2001:DB8::3"}, false,
       {"2001:db8::2 2001:db8::2", "2001:db8::/126 2001:db8::", "2001:db8::/126 2001:db8::1",
        "2001:db8::/126 2001:db8::3"}},
      // The last addresses of the space: no run wraps around.
      {{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}, false,
       {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127 ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe",
        "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}},
      {{"fe80::1%lo", "fe80::1%lo", "fe80::1%eth0"}, false, {"fe80::1%lo fe80::1%lo", "fe80::1%eth0 fe80::1%eth0"}},
  };
  for (const auto& c : kCases) {
    std::string err;
    GroupConfig g;
    g.name = "g";
    g.includeNetworkBroadcast = c.include;
    std::string trace;
    for (const char* h : c.hosts) {
      g.hosts.push_back(*parseHost(h, &err));
      trace += std::string(h) + " ";
    }
    SCOPED_TRACE(trace + (c.include ? "with network and broadcast" : ""));
    std::vector<std::string> got;
    for (const Cell& t : cellsOf(composeGroup(g, Shard{}, kNoNames))) got.push_back(t.host + " " + t.ip);
    EXPECT_EQ(got, std::vector<std::string>(c.targets.begin(), c.targets.end()));
    Config config;
    config.groups = {g};
    EXPECT_EQ(countTargets(config, Shard{}), c.targets.size());
  }
}

// The targets a configuration makes, counted before anything is expanded: the same as
// the compositions have, in every shard.
TEST(CountTargets, AsTheCompositionsMakeThem) {
  std::string err;
  Config c;
  GroupConfig a;
  a.name = "a";
  for (const char* h : {"192.0.2.0/24", "198.51.100.0/31", "2001:db8::/120", "gw.example", "192.0.2.9"})
    a.hosts.push_back(*parseHost(h, &err));
  GroupConfig b = a;
  b.name = "b";
  b.includeNetworkBroadcast = true;
  c.groups = {a, b};
  // 192.0.2.9 is a target of the /24 already.
  EXPECT_EQ(countTargets(c, Shard{}), (254u + 2 + 256 + 1) + (256u + 2 + 256 + 1));
  std::uint64_t sum = 0;
  for (std::uint32_t k = 1; k <= 3; ++k) {
    std::uint64_t composed = 0;
    for (const GroupConfig& g : c.groups) composed += composeGroup(g, Shard{k, 3}, kNoNames).layout->records.size();
    EXPECT_EQ(countTargets(c, Shard{k, 3}), composed) << k;
    sum += composed;
  }
  EXPECT_EQ(sum, countTargets(c, Shard{}));
}

}  // namespace
}  // namespace echoround::exporter
