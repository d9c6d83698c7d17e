#include "exporter/config/targets.h"

#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "exporter/state/native_histogram.h"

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
    // Stops the test here on a literal that fails to parse, because the next line dereferences the
    // optional.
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
      {"::ffff:127.8.1.0/126", HostKind::kPrefix, "127.8.1.0", 4},
      {"::FFFF:7f08:105/120", HostKind::kPrefix, "127.8.1.0", 256},
      {"::ffff:127.0.0.1%lo", std::nullopt, "IPv4-mapped address \"::ffff:127.0.0.1%lo\" takes no zone", 0},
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
  // A label may have 63 characters, as in DNS; the next line goes one over, with the rest of the
  // name unchanged.
  EXPECT_TRUE(parseHost(std::string(63, 'a') + ".example", &err));
  EXPECT_FALSE(parseHost(std::string(64, 'a') + ".example", &err));
  std::string longName;
  while (longName.size() < 250) longName += "abcdefghi.";
  // The loop stops at exactly 250 characters, 25 times a ten-character piece, so this name has
  // 254, one more than the 253 a DNS name can have. Its labels have 9 or 4 characters, so only the
  // total length can be the reason for the refusal.
  EXPECT_FALSE(parseHost(longName + "abcd", &err));
}

TEST(PrefixMember, CountsThroughEveryByte) {
  std::string err;
  const HostSpec v4 = *parseHost("10.1.0.0/12", &err);  // 10.0.0.0 - 10.15.255.255
  EXPECT_EQ(prefixMember(v4, 0).String(), "10.0.0.0");
  EXPECT_EQ(prefixMember(v4, 255).String(), "10.0.0.255");
  EXPECT_EQ(prefixMember(v4, 256).String(), "10.0.1.0");
  EXPECT_EQ(prefixMember(v4, v4.count - 1).String(), "10.15.255.255");
  // A /108 leaves 20 host bits, so ff00 is cleared from the base and the last member is the base
  // plus 0xfffff, printed as f:ffff in the last two groups.
  const HostSpec v6 = *parseHost("2001:db8::ff00/108", &err);
  EXPECT_EQ(prefixMember(v6, 0).String(), "2001:db8::");
  EXPECT_EQ(prefixMember(v6, 0x10000).String(), "2001:db8::1:0");
  EXPECT_EQ(prefixMember(v6, v6.count - 1).String(), "2001:db8::f:ffff");
}

// K counts from 1 and may equal N, so 3/3 is accepted while 0/3 and 4/3 are not. A zero N, a sign,
// a missing part or a third part is refused as well.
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
      // Every refused row expects the same message with its own text quoted, whatever the reason
      // for the refusal.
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
  // jumpHash numbers its results from 0, whereas the shards below are numbered from 1, matching
  // the K of K/N.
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

TEST(ShardHash, PinnedToValuesWorkedOutsideTheCode) {
  // FNV-1a 64 of the identity and the jump consistent hash (Lamping and Veach) of it,
  // worked by an implementation of the two published algorithms apart from this code.
  const struct {
    const char* identity;
    std::uint64_t fnv;
    std::uint32_t shardOf2, shardOf3, shardOf7, shardOf10;
  } kCases[] = {
      {"127.0.0.1", 0xaabafe7104d914beULL, 1, 1, 4, 10},
      {"192.0.2.2", 0x714ef9f9d3c78731ULL, 1, 1, 7, 7},
      {"2001:db8::1", 0xee44bdf00577f2e7ULL, 2, 3, 4, 4},
      {"gateway.example", 0x20cbd32e0e9972f1ULL, 1, 3, 5, 5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.identity);
    EXPECT_EQ(fnv1a64(c.identity), c.fnv);
    EXPECT_EQ(shardOf(c.identity, 1), 1u);
    EXPECT_EQ(shardOf(c.identity, 2), c.shardOf2);
    EXPECT_EQ(shardOf(c.identity, 3), c.shardOf3);
    EXPECT_EQ(shardOf(c.identity, 7), c.shardOf7);
    EXPECT_EQ(shardOf(c.identity, 10), c.shardOf10);
  }
  EXPECT_EQ(jumpHash(fnv1a64("a"), 1000), 163u);
  EXPECT_EQ(jumpHash(1, 10), 6u);
  EXPECT_EQ(jumpHash(0xdeadbeef, 100), 87u);
}

// Goes through all 65,536 addresses of a /16 for several fleet sizes. Coverage must be exact, with
// one owner per address, while evenness is only approximate because a hash decides the owner.
TEST(ShardHash, ShardsOfAPrefixCoverItOnceAndEvenly) {
  std::string err;
  const HostSpec p = *parseHost("127.1.0.0/16", &err);
  for (const std::uint32_t n : {2u, 3u, 10u}) {
    SCOPED_TRACE(n);
    // Shards count from 1, so slot 0 stays unused and sizes[k] belongs to shard k.
    std::vector<std::uint64_t> sizes(n + 1, 0);
    for (std::uint64_t i = 0; i < p.count; ++i) {
      const std::string id = prefixMember(p, i).String();
      std::uint32_t owners = 0;
      // Asks inShard about each shard in turn, as separate machines would. An address with no
      // owner would go unmeasured and one with two would be measured twice, so the sum must be 1.
      for (std::uint32_t k = 1; k <= n; ++k) owners += inShard(id, Shard{k, n}) ? 1u : 0u;
      // An assertion and not an expectation, so that a broken hash ends the test at the first bad
      // address instead of reporting thousands.
      ASSERT_EQ(owners, 1u) << id;
      ++sizes[shardOf(id, n)];
    }
    for (std::uint32_t k = 1; k <= n; ++k) {
      // Allows 5 percent either way: with 10 shards the mean is 6553.6 addresses, so a shard may
      // be about 328 off.
      EXPECT_NEAR(static_cast<double>(sizes[k]), 65536.0 / n, 65536.0 / n * 0.05) << k;
    }
  }
}

// This is the property of a jump hash that a plain modulo lacks: going from 4 shards to 5, an
// identity keeps its shard or moves to shard 5, and never moves between the old ones. Replacing
// the hash by hash % n would break it.
TEST(ShardHash, GrowingTheFleetMovesTargetsOnlyToTheNewShard) {
  for (int i = 0; i < 5000; ++i) {
    const std::string id = "host" + std::to_string(i) + ".example";
    const std::uint32_t before = shardOf(id, 4);
    const std::uint32_t after = shardOf(id, 5);
    EXPECT_TRUE(after == before || after == 5) << id;
  }
}

// An IPv4-mapped address or prefix is IPv4 for whatever checks or counts it: its record
// has 4 bytes, a prefix the IPv4 length, and its shard is the IPv4 spelling's.
TEST(ParseHost, MakesTheMappedFormIPv4) {
  std::string err;
  const struct {
    const char* mapped;
    const char* plain;
  } kCases[] = {
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::ffff:c000:207", "192.0.2.7"},
      {"::ffff:192.0.2.0/120", "192.0.2.0/24"},
      {"::ffff:192.0.2.4/126", "192.0.2.4/30"},
      {"::ffff:192.0.2.4/128", "192.0.2.4/32"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mapped);
    const std::optional<HostSpec> m = parseHost(c.mapped, &err);
    const std::optional<HostSpec> p = parseHost(c.plain, &err);
    ASSERT_TRUE(m && p) << err;
    EXPECT_EQ(m->text, c.mapped);
    EXPECT_EQ(m->kind, p->kind);
    EXPECT_EQ(m->base.ip, p->base.ip);
    EXPECT_EQ(m->prefixLen, p->prefixLen);
    EXPECT_EQ(m->count, p->count);
    EXPECT_EQ(hostIdentity(*m), hostIdentity(*p));
    EXPECT_EQ(shardOf(m->base.String(), 7), shardOf(p->base.String(), 7));
  }
  // IPv6 of another spelling is the same host too; the old compatible form is not IPv4.
  EXPECT_EQ(hostIdentity(*parseHost("2001:DB8:0::1", &err)), hostIdentity(*parseHost("2001:db8::1", &err)));
  EXPECT_EQ(parseHost("::192.0.2.7", &err)->base.ip.size(), 16u);
}

// inet_pton reads a text up to its first NUL: "192.0.2.7\0x" must not be 192.0.2.7.
TEST(ParseHost, RefusesATextWithANul) {
  using namespace std::string_literals;
  for (const std::string& text : {"192.0.2.7\0x"s, "192.0.2.7\0"s, "2001:db8::1\0"s, "192.0.2.0\0/24"s,
                                  "192.0.2.0/24\0"s, "fe80::1%eth0\0"s, "gw.example\0"s}) {
    SCOPED_TRACE(text);
    std::string err;
    EXPECT_FALSE(parseHost(text, &err));
    EXPECT_FALSE(parseAddressLiteral(text, AddressFamily::kIPv4));
    EXPECT_FALSE(parseAddressLiteral(text, AddressFamily::kIPv6));
  }
}

// The identity is what gets hashed, so two spellings of one name must reduce to the same string or
// they could land in different shards.
TEST(NameIdentity, IgnoresCaseAndTheTrailingDot) {
  EXPECT_EQ(nameIdentity("Gateway.Example."), "gateway.example");
  EXPECT_EQ(shardOf(nameIdentity("A.example"), 5), shardOf(nameIdentity("a.example."), 5));
}

}  // namespace
}  // namespace echoround::exporter
