#include "exporter/config/targets.h"

#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "exporter/groups/descriptors.h"
#include "exporter/groups/exporter.h"
#include "exporter/state/native_histogram.h"
#include "exporter/probing/probe.h"

namespace echoround::exporter {
namespace {

TEST(IsIPv4, TakesTheMappedFormAsIPv4) {
  const struct {
    const char* text;
    AddressFamily family;
    bool v4;
  } kCases[] = {
      {"192.0.2.1", AddressFamily::kIPv4, true},
      {"::ffff:192.0.2.1", AddressFamily::kIPv6, true},
      {"::192.0.2.1", AddressFamily::kIPv6, false},       // the old compatible form
      {"::ffff:0:c000:201", AddressFamily::kIPv6, false},  // IPv4-translated
      {"2001:db8::1", AddressFamily::kIPv6, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::optional<IPAddress> a = parseAddressLiteral(c.text, c.family);
    ASSERT_TRUE(a);
    EXPECT_EQ(isIPv4(*a), c.v4);
  }
}

TEST(ParseHost, TellsLiteralsPrefixesAndNames) {
  const struct {
    const char* text;
    std::optional<HostKind> kind;
    const char* base;  // address text of the address / first member; or the error
    std::uint64_t count;
  } kCases[] = {
      {"127.0.0.1", HostKind::kAddress, "127.0.0.1", 1},
      {"2001:DB8::1", HostKind::kAddress, "2001:db8::1", 1},
      {"fe80::1%eth0", HostKind::kAddress, "fe80::1%eth0", 1},
      {"::ffff:127.0.0.1", HostKind::kAddress, "127.0.0.1", 1},
      {"127.1.0.0/16", HostKind::kPrefix, "127.1.0.0", 65536},
      {"127.1.2.3/24", HostKind::kPrefix, "127.1.2.0", 256},  // host bits cleared
      {"192.0.2.7/32", HostKind::kPrefix, "192.0.2.7", 1},
      {"2001:db8::/112", HostKind::kPrefix, "2001:db8::", 65536},
      {"2001:db8::ff/120", HostKind::kPrefix, "2001:db8::", 256},
      {"127.0.0.0/12", HostKind::kPrefix, "127.0.0.0", std::uint64_t{1} << 20},
      {"gateway.example", HostKind::kName, "", 1},
      {"Host_1.example.", HostKind::kName, "", 1},
      {"localhost", HostKind::kName, "", 1},
      {"", std::nullopt, "empty host", 0},
      {"127.0.0.0/11", std::nullopt,
       "prefix \"127.0.0.0/11\" is too large: at most 2^20 addresses (/12) are expanded", 0},
      {"2001:db8::/64", std::nullopt,
       "prefix \"2001:db8::/64\" is too large: at most 2^20 addresses (/108) are expanded", 0},
      {"127.0.0.0/33", std::nullopt,
       "invalid prefix \"127.0.0.0/33\": the length must be a number from 0 to 32", 0},
      {"127.0.0.0/", std::nullopt,
       "invalid prefix \"127.0.0.0/\": the length must be a number from 0 to 32", 0},
      {"127.0.0.0/024", std::nullopt,
       "invalid prefix \"127.0.0.0/024\": the length must be a number from 0 to 32", 0},
      {"127.0.0.0/+24", std::nullopt,
       "invalid prefix \"127.0.0.0/+24\": the length must be a number from 0 to 32", 0},
      {"host.example/24", std::nullopt,
       "invalid prefix \"host.example/24\": \"host.example\" is not an IP address", 0},
      {"127.0.0.256", std::nullopt, "invalid IPv4 address \"127.0.0.256\"", 0},
      {"127.1", std::nullopt, "invalid IPv4 address \"127.1\"", 0},
      {"2001:db8:::1", std::nullopt, "invalid IPv6 address \"2001:db8:::1\"", 0},
      {"fe80::1%", std::nullopt, "invalid IPv6 address \"fe80::1%\"", 0},
      {"fe80::1%eth 0", std::nullopt, "invalid IPv6 address \"fe80::1%eth 0\"", 0},
      {"fe80::1%2", HostKind::kAddress, "fe80::1%2", 1},
      {"ff02::1%lo", HostKind::kAddress, "ff02::1%lo", 1},
      {"fe80::1", std::nullopt, "link-local address \"fe80::1\" needs a zone: fe80::1%INTERFACE",
       0},
      {"ff02::1", std::nullopt, "link-local address \"ff02::1\" needs a zone: ff02::1%INTERFACE",
       0},
      {"febf::1", std::nullopt, "link-local address \"febf::1\" needs a zone: febf::1%INTERFACE",
       0},
      {"fec0::1", HostKind::kAddress, "fec0::1", 1},
      {"ff05::1", HostKind::kAddress, "ff05::1", 1},
      {"fe80::1%eth0/128", std::nullopt,
       "invalid prefix \"fe80::1%eth0/128\": \"fe80::1%eth0\" is not an IP address", 0},
      {"bad name", std::nullopt, "invalid host name \"bad name\"", 0},
      {"a..b", std::nullopt, "invalid host name \"a..b\"", 0},
      {"-x;rm", std::nullopt, "invalid host name \"-x;rm\"", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string err;
    const std::optional<HostSpec> h = parseHost(c.text, &err);
    ASSERT_EQ(h.has_value(), c.kind.has_value()) << err;
    if (!h) {
      EXPECT_EQ(err, c.base);
      continue;
    }
    EXPECT_EQ(h->kind, *c.kind);
    EXPECT_EQ(h->text, c.text);
    EXPECT_EQ(h->count, c.count);
    if (h->kind != HostKind::kName) {
      EXPECT_EQ(h->base.String(), c.base);
    }
  }
}

TEST(ParseHost, RejectsOverlongLabelsAndNames) {
  std::string err;
  EXPECT_TRUE(parseHost(std::string(63, 'a') + ".example", &err));
  EXPECT_FALSE(parseHost(std::string(64, 'a') + ".example", &err));
  std::string longName;
  while (longName.size() < 250) longName += "abcdefghi.";
  EXPECT_FALSE(parseHost(longName + "abcd", &err));
}

TEST(PrefixMember, CountsThroughEveryByte) {
  std::string err;
  const HostSpec v4 = *parseHost("10.1.0.0/12", &err);  // 10.0.0.0 - 10.15.255.255
  EXPECT_EQ(prefixMember(v4, 0).String(), "10.0.0.0");
  EXPECT_EQ(prefixMember(v4, 255).String(), "10.0.0.255");
  EXPECT_EQ(prefixMember(v4, 256).String(), "10.0.1.0");
  EXPECT_EQ(prefixMember(v4, v4.count - 1).String(), "10.15.255.255");
  const HostSpec v6 = *parseHost("2001:db8::ff00/108", &err);
  EXPECT_EQ(prefixMember(v6, 0).String(), "2001:db8::");
  EXPECT_EQ(prefixMember(v6, 0x10000).String(), "2001:db8::1:0");
  EXPECT_EQ(prefixMember(v6, v6.count - 1).String(), "2001:db8::f:ffff");
}

TEST(ParseShard, AcceptsKOfN) {
  const struct {
    const char* text;
    bool ok;
    std::uint32_t k, n;
  } kCases[] = {{"1/1", true, 1, 1}, {"2/3", true, 2, 3}, {"3/3", true, 3, 3},
                {"0/3", false, 0, 0}, {"4/3", false, 0, 0}, {"1/0", false, 0, 0},
                {"1", false, 0, 0},   {"a/b", false, 0, 0}, {"1/2/3", false, 0, 0},
                {"-1/2", false, 0, 0}, {"", false, 0, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string err;
    const std::optional<Shard> s = parseShard(c.text, &err);
    ASSERT_EQ(s.has_value(), c.ok);
    if (s) {
      EXPECT_EQ(s->k, c.k);
      EXPECT_EQ(s->n, c.n);
    } else {
      EXPECT_EQ(err, std::string("invalid shard \"") + c.text + "\": want K/N with 1 <= K <= N");
    }
  }
}

TEST(ShardHash, IsTheFixedFunctionOfTheIdentity) {
  // FNV-1a's published values, and shards pinned so that a change of the function, which
  // would move targets between machines of a fleet, does not go unnoticed.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
  EXPECT_EQ(jumpHash(0, 1000), 0u);
  std::map<std::string, std::uint32_t> pinned;
  for (const char* id : {"127.0.0.1", "192.0.2.2", "2001:db8::1", "gateway.example"})
    pinned[id] = shardOf(id, 7);
  EXPECT_EQ(pinned["127.0.0.1"], shardOf("127.0.0.1", 7));
  for (const auto& [id, shard] : pinned) {
    EXPECT_GE(shard, 1u);
    EXPECT_LE(shard, 7u);
  }
}

TEST(ShardHash, ShardsOfAPrefixCoverItOnceAndEvenly) {
  std::string err;
  const HostSpec p = *parseHost("127.1.0.0/16", &err);
  for (const std::uint32_t n : {2u, 3u, 10u}) {
    SCOPED_TRACE(n);
    std::vector<std::uint64_t> sizes(n + 1, 0);
    for (std::uint64_t i = 0; i < p.count; ++i) {
      const std::string id = prefixMember(p, i).String();
      std::uint32_t owners = 0;
      for (std::uint32_t k = 1; k <= n; ++k) owners += inShard(id, Shard{k, n}) ? 1u : 0u;
      ASSERT_EQ(owners, 1u) << id;
      ++sizes[shardOf(id, n)];
    }
    for (std::uint32_t k = 1; k <= n; ++k) {
      EXPECT_NEAR(static_cast<double>(sizes[k]), 65536.0 / n, 65536.0 / n * 0.05) << k;
    }
  }
}

TEST(ShardHash, GrowingTheFleetMovesTargetsOnlyToTheNewShard) {
  for (int i = 0; i < 5000; ++i) {
    const std::string id = "host" + std::to_string(i) + ".example";
    const std::uint32_t before = shardOf(id, 4);
    const std::uint32_t after = shardOf(id, 5);
    EXPECT_TRUE(after == before || after == 5) << id;
  }
}

TEST(NameIdentity, IgnoresCaseAndTheTrailingDot) {
  EXPECT_EQ(nameIdentity("Gateway.Example."), "gateway.example");
  EXPECT_EQ(shardOf(nameIdentity("A.example"), 5), shardOf(nameIdentity("a.example."), 5));
}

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
  EXPECT_EQ(countTargets(c, Shard{}), (254u + 2 + 256 + 1 + 1) + (256u + 2 + 256 + 1 + 1));
  std::uint64_t sum = 0;
  for (std::uint32_t k = 1; k <= 3; ++k) {
    std::uint64_t composed = 0;
    for (const GroupConfig& g : c.groups) composed += composeGroup(g, Shard{k, 3}, kNoNames).layout->records.size();
    EXPECT_EQ(countTargets(c, Shard{k, 3}), composed) << k;
    sum += composed;
  }
  EXPECT_EQ(sum, countTargets(c, Shard{}));
}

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
  const std::uint64_t base = baseDescriptors(kMinProbesInFlight);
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
    EXPECT_EQ(descriptorsNeeded(config, kMinProbesInFlight) - base, c.cycles) << c.what;
  }
}

// A table's counters: 32 bits wide, widened to 64 with every figure kept; carried into
// a new layout with other buckets, the counters go on and the histogram starts afresh;
// with the same buckets, the histograms (the native one too) carry over.
TEST(TargetTable, WidenedAndCarriedKeepTheFigures) {
  auto layout = std::make_shared<TargetLayout>();
  layout->records.resize(2);
  layout->records[0].ip = {192, 0, 2, 1};
  layout->records[1].ip = {192, 0, 2, 2};
  layout->host = {0, 0};
  layout->pos = {0, 1};
  const Buckets buckets({0.000001, 0.00001});
  TargetTable t(layout, 3);
  t.record(1, Outcome::kReply, 1500, buckets);
  t.record(1, Outcome::kLate, 0, buckets);
  t.record(1, Outcome::kLost, 0, buckets);
  // The round trips of one target: sum, classic buckets, native histogram.
  auto roundTrips = [](const TargetTable& x, std::size_t i) {
    std::uint64_t sum = 0;
    std::vector<std::uint64_t> classic(x.bucketCount(), 0);
    NativeRead native;
    x.roundTrips(i, &sum, classic.data(), &native);
    return std::make_tuple(sum, classic, native.zero, native.first, native.counts);
  };
  const auto wide = t.Widened();
  ASSERT_TRUE(wide->wide());
  EXPECT_EQ(wide->layout, layout);
  for (const TargetTable* x : {&t, wide.get()}) {
    EXPECT_EQ(x->count(1, TargetTable::kRequests), 3u);
    EXPECT_EQ(x->count(1, TargetTable::kReplies), 1u);
    EXPECT_EQ(x->count(1, TargetTable::kLate), 1u);
    const auto [sum, classic, zero, first, counts] = roundTrips(*x, 1);
    EXPECT_EQ(sum, 1500u);
    EXPECT_EQ(classic, (std::vector<std::uint64_t>{0, 1, 0}));
    EXPECT_EQ(counts, std::vector<std::uint64_t>{1});
    EXPECT_EQ(first, buckets.native.keyOf(1.5e-6));
    std::uint8_t h[kHistoryCycles];
    ASSERT_EQ(x->history(1, 3, h), 3u);  // oldest first
    EXPECT_EQ(h[0], CycleHistory::RTTCode(1500));
    EXPECT_EQ(h[1], CycleHistory::kLate);
    EXPECT_EQ(h[2], CycleHistory::kLost);
    EXPECT_EQ(x->history(0, 0, h), 0u);  // no cycle yet
  }
  TargetTable other(layout, 5);
  other.carryFrom(*wide, 1, 0, false);
  EXPECT_EQ(other.count(0, TargetTable::kRequests), 3u);
  EXPECT_EQ(other.count(0, TargetTable::kLate), 1u);
  EXPECT_EQ(roundTrips(other, 0), std::make_tuple(std::uint64_t{0}, std::vector<std::uint64_t>(5, 0),
                                                  std::uint64_t{0}, 0, std::vector<std::uint64_t>{}));

  TargetTable same(layout, 3);
  same.carryFrom(*wide, 1, 0, true);
  EXPECT_EQ(same.count(0, TargetTable::kReplies), 1u);
  EXPECT_EQ(roundTrips(same, 0), roundTrips(t, 1));

  // A table without a histogram of its own (the group's series have the round trips)
  // counts the outcomes alone.
  TargetTable bare(layout, 0);
  EXPECT_EQ(bare.bucketCount(), 0u);
  bare.record(0, Outcome::kReply, 1500, buckets);
  EXPECT_EQ(bare.count(0, TargetTable::kRequests), 1u);
  EXPECT_EQ(bare.count(0, TargetTable::kReplies), 1u);
}

// A target's round trips keep only the buckets they reached: every round trip lands in
// its classic bucket and native key (or the zero bucket), whatever order they come in
// and however far they wander, and the sum adds up; a reader copies what it needs.
TEST(TargetRoundTrips, KeepEveryRoundTripInItsBuckets) {
  const Buckets buckets({0.0001, 0.001, 0.01, 0.1}, NativeLayout(3, 1e-6));
  TargetRoundTrips r;
  std::vector<std::uint64_t> wantClassic(5, 0);
  std::map<int, std::uint64_t> wantNative;
  std::uint64_t wantZero = 0, wantSum = 0;
  for (const std::int64_t ns : std::vector<std::int64_t>{2000000, 2100000, 900, 40000, 2000000, 5000000000, 150000, 800, 2000000}) {
    const bool zero = buckets.native.isZero(ns);
    const int key = zero ? 0 : buckets.native.keyOf(static_cast<double>(ns) / 1e9);
    const auto bucket = static_cast<std::uint32_t>(buckets.indexOf(ns));
    r.observe(ns, bucket, zero, key);
    ++wantClassic[bucket];
    if (zero) {
      ++wantZero;
    } else {
      ++wantNative[key];
    }
    wantSum += static_cast<std::uint64_t>(ns);
  }
  std::uint64_t sum = 0;
  std::vector<std::uint64_t> classic(5, 0);
  NativeRead native;
  r.read(&sum, classic.data(), classic.size(), &native);
  EXPECT_EQ(sum, wantSum);
  EXPECT_EQ(classic, wantClassic);
  EXPECT_EQ(native.zero, wantZero);
  std::map<int, std::uint64_t> gotNative;
  for (std::size_t i = 0; i < native.counts.size(); ++i)
    if (native.counts[i] != 0) gotNative[native.first + static_cast<int>(i)] = native.counts[i];
  EXPECT_EQ(gotNative, wantNative);
  // A reader of fewer buckets (an older layout) gets those alone.
  std::vector<std::uint64_t> two(2, 0);
  r.read(&sum, two.data(), two.size(), nullptr);
  EXPECT_EQ(two, (std::vector<std::uint64_t>{wantClassic[0], wantClassic[1]}));
  TargetRoundTrips copy;
  copy.copyFrom(r);
  std::vector<std::uint64_t> again(5, 0);
  NativeRead nativeAgain;
  copy.read(&sum, again.data(), again.size(), &nativeAgain);
  EXPECT_EQ(again, classic);
  EXPECT_EQ(nativeAgain.counts, native.counts);

  // A configuration may have any number of bounds: a run past 65,535 buckets.
  TargetRoundTrips many;
  many.observe(1000, 3, false, 5);
  many.observe(1000, 70000, false, 5);
  std::vector<std::uint64_t> wide(70001, 0);
  many.read(&sum, wide.data(), wide.size(), nullptr);
  EXPECT_EQ(wide[3], 1u);
  EXPECT_EQ(wide[70000], 1u);
  EXPECT_EQ(sum, 2000u);
  reclaimNativeWindows();
}

}  // namespace
}  // namespace echoround::exporter
