#include "exporter/config/config.h"

#include <gtest/gtest.h>

namespace echoround::exporter {
namespace {

// One group sets most fields and the other sets only its name, so parsed values and defaults are
// checked in the same document. The four hosts cover an IPv4 literal, a prefix, an IPv6 literal
// and a name.
TEST(ParseConfig, ReadsGroupsWithDefaultsAndSettings) {
  std::string err;
  const std::optional<Config> c = parseConfig(R"(
resolve_interval: 2m
rtt_buckets: [0.0005, 0.001, 2]
groups:
  - name: lab
    hosts: [127.0.0.1, 127.1.0.0/16, "::1", gateway.example]
    interval: 2s
    timeout: 1500ms
    size: 100
    labels: {site: fra1, rack: "r \"7\""}
  - name: quiet
    hosts:
)", "c.yml", &err);
  // ASSERT rather than EXPECT, because the lines below dereference |c|; the parser's message is
  // printed on failure. The size checks further down guard the indexing in the same way.
  ASSERT_TRUE(c) << err;
  EXPECT_EQ(c->resolveInterval, Millis(120000));
  EXPECT_EQ(c->buckets, (std::vector<double>{0.0005, 0.001, 2}));
  ASSERT_EQ(c->groups.size(), 2u);
  const GroupConfig& lab = c->groups[0];
  EXPECT_EQ(lab.name, "lab");
  ASSERT_EQ(lab.hosts.size(), 4u);
  EXPECT_EQ(lab.hosts[1].kind, HostKind::kPrefix);
  // A /16 leaves 32 - 16 = 16 host bits, and 2^16 is 65536. The host stays one entry in the list;
  // its addresses are not expanded at parse time.
  EXPECT_EQ(lab.hosts[1].count, 65536u);
  EXPECT_EQ(lab.hosts[3].kind, HostKind::kName);
  EXPECT_EQ(lab.interval, Millis(2000));
  EXPECT_EQ(lab.timeout, Millis(1500));
  EXPECT_EQ(lab.packetSize, 100);
  using Labels = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(lab.labels, (Labels{{"rack", "r \"7\""}, {"site", "fra1"}}));  // sorted
  const GroupConfig& quiet = c->groups[1];
  // The "hosts:" key is present but has no value, which YAML reads as null. That counts as an
  // empty list, not as a fault.
  EXPECT_TRUE(quiet.hosts.empty());
  EXPECT_EQ(quiet.interval, kDefaultInterval);
  // Derived from the interval and not a fixed default: half of the one-second default interval.
  // DefaultTimeoutLeavesRoomInTheInterval covers other intervals.
  EXPECT_EQ(quiet.timeout, Millis(500));
  EXPECT_EQ(quiet.packetSize, kDefaultPacketSize);
}

// Three groups cover the settings: |out| uses decimal and hexadecimal numbers and upper limits,
// |hex| uses zero and an upper-case 0X prefix, and |plain| leaves everything unset.
TEST(ParseConfig, ReadsThePingerSettingsOfAGroup) {
  std::string err;
  const std::optional<Config> c = parseConfig(R"(
groups:
  - name: out
    source: 192.0.2.9
    source6: "fe80::1%eth0"
    interface: eth0.100
    ttl: 255
    traffic_class: 0xb8
    mark: 4294967295
    sockets: datagram
  - name: hex
    traffic_class: 0
    mark: 0X2a
    sockets: raw
  - name: plain
)", "c.yml", &err);
  ASSERT_TRUE(c) << err;
  ASSERT_EQ(c->groups.size(), 3u);
  const GroupConfig& out = c->groups[0];
  EXPECT_EQ(out.source, "192.0.2.9");
  EXPECT_EQ(out.source6, "fe80::1%eth0");
  EXPECT_EQ(out.interface, "eth0.100");
  EXPECT_EQ(out.ttl, 255);
  EXPECT_EQ(out.trafficClass, 0xb8);
  // 2^32 - 1, the largest mark that fits 32 bits. The fault table holds the next number,
  // 4294967296, which is refused.
  EXPECT_EQ(out.mark, 4294967295u);
  EXPECT_EQ(out.sockets, SocketKind::kDatagram);
  // An explicit zero must stay distinct from an unset traffic class, which is -1 in the |plain|
  // group below.
  EXPECT_EQ(c->groups[1].trafficClass, 0);
  // 0X2a is 2 * 16 + 10 = 42, so the prefix may be written with a capital X.
  EXPECT_EQ(c->groups[1].mark, 42u);
  EXPECT_EQ(c->groups[1].sockets, SocketKind::kRaw);
  // Unset: the library's defaults, and sockets that fall back to datagram ones.
  const GroupConfig& plain = c->groups[2];
  EXPECT_EQ(plain.source, "");
  EXPECT_EQ(plain.source6, "");
  EXPECT_EQ(plain.interface, "");
  EXPECT_EQ(plain.ttl, 0);
  // Zero is a valid traffic class, so unset needs a value outside 0 to 255. The ttl can use 0 for
  // unset because the parser refuses a configured ttl of 0.
  EXPECT_EQ(plain.trafficClass, -1);
  EXPECT_EQ(plain.mark, 0u);
  EXPECT_EQ(plain.sockets, SocketKind::kRawThenDatagram);
  // The text for the default is the same word that the "sockets" field accepts, as the fault
  // table's message lists it.
  EXPECT_EQ(socketKindText(plain.sockets), "raw_then_datagram");
}

// Don't-fragment is a setting of the group's requests, the hop limits a series of its
// targets; both are off unless asked for.
TEST(ParseConfig, ReadsDontFragmentAndReplyHopLimit) {
  std::string err;
  const std::optional<Config> c = parseConfig(R"(
groups:
  - name: path
    size: 1400
    dont_fragment: true
    reply_hop_limit: true
  - name: plain
    dont_fragment: false
)", "c.yml", &err);
  ASSERT_TRUE(c) << err;
  EXPECT_TRUE(c->groups[0].dontFragment);
  EXPECT_TRUE(c->groups[0].replyHopLimit);
  EXPECT_FALSE(c->groups[1].dontFragment);
  EXPECT_FALSE(c->groups[1].replyHopLimit);
  EXPECT_FALSE(parseConfig("groups:\n  - name: a\n    reply_hop_limit: yes\n", "c.yml", &err));
  EXPECT_EQ(err, "c.yml:3:22: groups[0].reply_hop_limit: must be true or false, not \"yes\"");
}

// A group's round-trip histogram: its own classic bounds or the configuration's, sent
// beside the native histogram only where some were configured; the native layout.
TEST(ParseConfig, ReadsTheHistogramSettingsOfAGroup) {
  std::string err;
  std::optional<Config> c = parseConfig(R"(
groups:
  - name: own
    rtt_buckets: [0.001, 0.01]
    native_schema: -4
    native_zero_threshold: 0
  - name: plain
)", "c.yml", &err);
  ASSERT_TRUE(c) << err;
  const GroupConfig& own = c->groups[0];
  const GroupConfig& plain = c->groups[1];
  EXPECT_EQ(groupBuckets(*c, own), (std::vector<double>{0.001, 0.01}));
  EXPECT_EQ(groupBuckets(*c, plain), defaultBuckets());
  EXPECT_TRUE(groupClassicInProtobuf(*c, own));
  EXPECT_FALSE(groupClassicInProtobuf(*c, plain));
  EXPECT_EQ(own.nativeSchema, -4);
  EXPECT_EQ(own.nativeZeroThreshold, 0);
  EXPECT_EQ(plain.nativeSchema, kDefaultNativeSchema);
  EXPECT_EQ(plain.nativeZeroThreshold, kDefaultNativeZeroThreshold);

  c = parseConfig("rtt_buckets: [1]\ngroups: [{name: g, native_schema: 8}]\n", "c.yml", &err);
  ASSERT_TRUE(c) << err;
  EXPECT_EQ(groupBuckets(*c, c->groups[0]), std::vector<double>{1});
  EXPECT_TRUE(groupClassicInProtobuf(*c, c->groups[0]));
}

// Series control and a host entry's own labels.
TEST(ParseConfig, ReadsSeriesSettingsAndHostLabels) {
  std::string err;
  const std::optional<Config> c = parseConfig(R"(
groups:
  - name: sweep
    hosts:
      - 10.0.0.0/12
      - host: 192.0.2.1
        labels: {site: ams, rack: "7"}
      - {host: gw.example}
    histogram: group
    counters: prefix/24
  - {name: g, histogram: none, counters: group}
  - {name: all, counters: prefix/0}
  - name: plain
)", "c.yml", &err);
  ASSERT_TRUE(c) << err;
  const GroupConfig& sweep = c->groups[0];
  EXPECT_EQ(sweep.histogram, HistogramSeries::kGroup);
  EXPECT_EQ(sweep.counters, (CounterMode{CounterSeries::kPrefix, 24}));
  ASSERT_EQ(sweep.hosts.size(), 3u);
  using Labels = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(sweep.hosts[0].labels, Labels{});
  EXPECT_EQ(sweep.hosts[1].text, "192.0.2.1");
  EXPECT_EQ(sweep.hosts[1].kind, HostKind::kAddress);
  EXPECT_EQ(sweep.hosts[1].labels, (Labels{{"rack", "7"}, {"site", "ams"}}));
  EXPECT_EQ(sweep.hosts[2].kind, HostKind::kName);
  EXPECT_EQ(c->groups[1].histogram, HistogramSeries::kNone);
  EXPECT_EQ(c->groups[1].counters, (CounterMode{CounterSeries::kGroup, 0}));
  EXPECT_EQ(c->groups[2].counters, (CounterMode{CounterSeries::kPrefix, 0}));
  EXPECT_EQ(c->groups[3].histogram, HistogramSeries::kTarget);
  EXPECT_EQ(c->groups[3].counters, (CounterMode{CounterSeries::kTarget, 0}));
}

// An empty document is a valid configuration, unlike a document whose top level is a list, which
// the fault table refuses.
TEST(ParseConfig, EmptyFileHasNoGroupsAndDefaultBuckets) {
  std::string err;
  const std::optional<Config> c = parseConfig("", "c.yml", &err);
  ASSERT_TRUE(c) << err;
  EXPECT_TRUE(c->groups.empty());
  // The count and both ends fit bounds that double from 50 microseconds: 0.00005 * 2^19 = 26.2144.
  // The bounds in between are not checked here.
  ASSERT_EQ(c->buckets.size(), 20u);
  EXPECT_DOUBLE_EQ(c->buckets.front(), 0.00005);
  EXPECT_DOUBLE_EQ(c->buckets.back(), 26.2144);
  EXPECT_EQ(c->resolveInterval, kDefaultResolveInterval);
}

TEST(ParseConfig, TakesLabelsAndNamesInAnyScript) {
  // Two-, three- and four-byte forms, and the largest code point.
  const std::string value = "Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x9a\x80 \xf4\x8f\xbf\xbf";
  std::string err;
  const std::optional<Config> c = parseConfig(
      "groups:\n  - name: \"" + value + "\"\n    labels: {site: \"" + value + "\"}\n", "c.yml",
      &err);
  ASSERT_TRUE(c) << err;
  // Names and label values are compared byte for byte, so any normalization or escaping by the
  // parser would show up here.
  EXPECT_EQ(c->groups[0].name, value);
  EXPECT_EQ(c->groups[0].labels[0].second, value);
}

TEST(ParseFileSD, ReadsJSONAndYAMLEntriesWithTheirLabels) {
  // The same two entries written as JSON and as block-style YAML must give equal results, so one
  // set of expectations serves both texts.
  for (const char* text : {
           R"([{"targets": ["127.0.0.2", "gw.example"], "labels": {"rack": "r1", "a": "b"}},
               {"targets": ["192.0.2.0/30"]}])",
           "- targets: [127.0.0.2, gw.example]\n  labels: {rack: r1, a: b}\n"
           "- targets: [192.0.2.0/30]\n"}) {
    SCOPED_TRACE(text);
    std::string err;
    const auto hosts = parseFileSD(text, "sd.json", &err);
    ASSERT_TRUE(hosts) << err;
    // The first entry's two targets and the second entry's prefix end up in one flat list, in file
    // order.
    ASSERT_EQ(hosts->size(), 3u);
    EXPECT_EQ((*hosts)[0].text, "127.0.0.2");
    EXPECT_EQ((*hosts)[1].kind, HostKind::kName);
    // Both texts write "rack" before "a", so this also checks the sorting by name. The labels
    // belong to the entry but are stored on each of its hosts.
    EXPECT_EQ((*hosts)[0].labels, (std::vector<std::pair<std::string, std::string>>{
                                      {"a", "b"}, {"rack", "r1"}}));
    EXPECT_EQ((*hosts)[2].kind, HostKind::kPrefix);
    // The second entry has no labels, and those of the entry before it must not carry over.
    EXPECT_TRUE((*hosts)[2].labels.empty());
  }
  std::string err;
  // Both an empty file and an empty list count as success. The optional must hold a value, even
  // though there are no hosts to put in it.
  EXPECT_TRUE(parseFileSD("", "sd.json", &err));
  EXPECT_TRUE(parseFileSD("[]", "sd.json", &err));
}

TEST(ParseFileSD, FaultsGiveTheirPlaceAndWhat) {
  // Columns count from 1 and point at the offending node. In the duplicate case, the first "a"
  // starts at column 15 and the second at 20, which is the one reported. A bad label name is
  // reported at the key (column 32), a bad label value at the value (column 37).
  const struct {
    const char* text;
    const char* err;
  } kCases[] = {
      {R"({"targets": []})", "sd.json:1:1: expected a list of {targets, labels} entries"},
      {R"(["127.0.0.1"])", "sd.json:1:2: [0]: expected a mapping with targets and labels"},
      {R"([{"target": []}])", "sd.json:1:3: [0]: unknown field \"target\""},
      {R"([{"targets": ["fe80::1"]}])",
       "sd.json:1:15: [0].targets[0]: link-local address \"fe80::1\" needs a zone: "
       "fe80::1%INTERFACE"},
      {R"([{"targets": ["a", "a"]}])", "sd.json:1:20: [0].targets[1]: duplicate host \"a\""},
      {R"([{"targets": ["a"], "labels": {"__x": "b"}}])",
       "sd.json:1:32: [0].labels: label name \"__x\" is reserved"},
      {"[{\"targets\": [\"a\"], \"labels\": {\"x\": \"\xc3\"}}]",
       "sd.json:1:37: [0].labels.x: not valid UTF-8 (byte 1)"},
      {R"([{"targets": ["a"])", "sd.json:1:1: yaml: end of map flow not found"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // A new string for every case, so a message left from an earlier case cannot satisfy the
    // comparison.
    std::string err;
    EXPECT_FALSE(parseFileSD(c.text, "sd.json", &err));
    EXPECT_EQ(err, c.err);
  }
}

TEST(ParseConfig, DefaultTimeoutLeavesRoomInTheInterval) {
  // The expected timeouts fit half the interval with a ceiling of one second: 500ms gives 250ms,
  // while 3s would give 1500ms and is held at 1000ms. The 10ms case is the shortest interval the
  // parser accepts.
  const struct {
    const char* interval;
    Millis timeout;
  } kCases[] = {{"1s", Millis(500)}, {"500ms", Millis(250)}, {"10s", Millis(1000)},
                {"3s", Millis(1000)}, {"10ms", Millis(5)}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.interval);
    std::string err;
    const auto cfg = parseConfig(std::string("groups: [{name: g, interval: ") + c.interval + "}]",
                                 "c.yml", &err);
    ASSERT_TRUE(cfg) << err;
    EXPECT_EQ(cfg->groups[0].timeout, c.timeout);
  }
}

TEST(ParseConfig, FaultsGiveTheirPlaceAndWhat) {
  const struct {
    const char* yaml;
    const char* err;
  } kCases[] = {
      {"- a\n- b\n", "c.yml:1:1: the configuration must be a mapping"},
      {"group: []\n", "c.yml:1:1: unknown field \"group\""},
      {"groups: []\ngroups: []\n", "c.yml:2:1: duplicate field \"groups\""},
      {"groups: {name: a}\n", "c.yml:1:9: groups: expected a list of groups"},
      {"groups:\n  - lab\n", "c.yml:2:5: groups[0]: expected a mapping with name and hosts"},
      {"groups:\n  - hosts: [127.0.0.1]\n", "c.yml:2:5: groups[0]: missing field \"name\""},
      {"groups:\n  - name: a\n    intervall: 1s\n",
       "c.yml:3:5: groups[0]: unknown field \"intervall\""},
      {"groups:\n  - name: a\n  - name: a\n", "c.yml:3:11: groups[1].name: duplicate group name \"a\""},
      {"groups:\n  - name: \"\"\n", "c.yml:2:11: groups[0].name: must not be empty"},
      {"groups:\n  - name: [a]\n", "c.yml:2:11: groups[0].name: expected a text"},
      {"groups:\n  - name: a\n    interval: 1x\n",
       "c.yml:3:15: groups[0].interval: invalid duration \"1x\" (want numbers with the "
       "units ms, s, m, h, d, largest first, in whole milliseconds, e.g. 1s, 1.5s or 1m30s)"},
      {"groups:\n  - name: a\n    interval: 5\n",
       "c.yml:3:15: groups[0].interval: invalid duration \"5\" (want numbers with the "
       "units ms, s, m, h, d, largest first, in whole milliseconds, e.g. 1s, 1.5s or 1m30s)"},
      {"groups:\n  - name: a\n    interval: 5ms\n",
       "c.yml:3:15: groups[0].interval: must be at least 10ms"},
      {"groups:\n  - name: a\n    interval: 1s\n    timeout: 1s\n",
       "c.yml:4:14: groups[0].timeout: must be shorter than the interval (1s)"},
      {"groups:\n  - name: a\n    timeout: 2s\n",
       "c.yml:3:14: groups[0].timeout: must be shorter than the interval (1s)"},
      {"groups:\n  - name: a\n    timeout: 0ms\n", "c.yml:3:14: groups[0].timeout: must be at least 1ms"},
      {"groups:\n  - name: a\n    size: 7\n",
       "c.yml:3:11: groups[0].size: must be a whole number of bytes from 8 to 65507, not \"7\""},
      {"groups:\n  - name: a\n    size: 1e3\n",
       "c.yml:3:11: groups[0].size: must be a whole number of bytes from 8 to 65507, not \"1e3\""},
      {"groups:\n  - name: a\n    packet_size: 56\n",
       "c.yml:3:5: groups[0]: unknown field \"packet_size\""},
      {"groups:\n  - name: a\n    preferred_ip_protocol: ipv6\n",
       "c.yml:3:28: groups[0].preferred_ip_protocol: must be ip4 or ip6, not \"ipv6\""},
      {"groups:\n  - name: a\n    hosts: 127.0.0.1\n",
       "c.yml:3:12: groups[0].hosts: expected a list of hosts"},
      {"groups:\n  - name: a\n    hosts: [127.0.0.1, 10.0.0.0/8]\n",
       "c.yml:3:24: groups[0].hosts[1]: prefix \"10.0.0.0/8\" is too large: at most 2^20 "
       "addresses (/12) are expanded"},
      {"groups:\n  - name: a\n    hosts: [127.0.0.1, 127.0.0.1]\n",
       "c.yml:3:24: groups[0].hosts[1]: duplicate host \"127.0.0.1\""},
      {"groups:\n  - name: a\n    hosts: [127.0.0.1, \"::ffff:127.0.0.1\"]\n",
       "c.yml:3:24: groups[0].hosts[1]: duplicate host \"::ffff:127.0.0.1\" (the same as "
       "\"127.0.0.1\")"},
      {"groups:\n  - name: a\n    hosts: [\"2001:db8::1\", \"2001:DB8:0::1\"]\n",
       "c.yml:3:28: groups[0].hosts[1]: duplicate host \"2001:DB8:0::1\" (the same as "
       "\"2001:db8::1\")"},
      {"groups:\n  - name: a\n    hosts: [127.8.1.0/30, \"::ffff:127.8.1.3/126\"]\n",
       "c.yml:3:27: groups[0].hosts[1]: duplicate host \"::ffff:127.8.1.3/126\" (the same as "
       "\"127.8.1.0/30\")"},
      {"groups:\n  - name: a\n    hosts: [gw.example, GW.Example.]\n",
       "c.yml:3:25: groups[0].hosts[1]: duplicate host \"GW.Example.\" (the same as "
       "\"gw.example\")"},
      {"groups:\n  - name: a\n    hosts:\n      - 300.1.2.3\n",
       "c.yml:4:9: groups[0].hosts[0]: invalid IPv4 address \"300.1.2.3\""},
      {"groups:\n  - name: a\n    hosts:\n      - {x: 1}\n",
       "c.yml:4:10: groups[0].hosts[0]: unknown field \"x\""},
      {"groups:\n  - name: a\n    hosts:\n      - {labels: {a: b}}\n",
       "c.yml:4:9: groups[0].hosts[0]: missing field \"host\""},
      {"groups:\n  - name: a\n    hosts:\n      - {host: [x]}\n",
       "c.yml:4:16: groups[0].hosts[0].host: expected a host, address or prefix"},
      {"groups:\n  - name: a\n    hosts:\n      - {host: 300.1.2.3, labels: {a: b}}\n",
       "c.yml:4:16: groups[0].hosts[0].host: invalid IPv4 address \"300.1.2.3\""},
      {"groups:\n  - name: a\n    hosts:\n      - {host: 192.0.2.1, labels: {ip: x}}\n",
       "c.yml:4:36: groups[0].hosts[0].labels: label name \"ip\" is reserved"},
      {"groups:\n  - name: a\n    hosts:\n      - {host: 192.0.2.1, labels: {9a: x}}\n",
       "c.yml:4:36: groups[0].hosts[0].labels: invalid label name \"9a\""},
      {"groups:\n  - name: a\n    hosts:\n      - {host: 192.0.2.1, labels: [a]}\n",
       "c.yml:4:35: groups[0].hosts[0].labels: expected a mapping of label names to values"},
      {"groups:\n  - name: a\n    hosts:\n      - 192.0.2.1\n      - {host: 192.0.2.1}\n",
       "c.yml:5:9: groups[0].hosts[1]: duplicate host \"192.0.2.1\""},
      {"groups:\n  - name: a\n    labels: {prefix: x}\n",
       "c.yml:3:14: groups[0].labels: label name \"prefix\" is reserved"},
      {"groups:\n  - name: a\n    histogram: prefix\n",
       "c.yml:3:16: groups[0].histogram: must be target, group or none, not \"prefix\""},
      {"groups:\n  - name: a\n    counters: prefix/129\n",
       "c.yml:3:15: groups[0].counters: must be target, prefix/LEN (LEN 0 to 128) or group, not "
       "\"prefix/129\""},
      {"groups:\n  - name: a\n    counters: prefix/\n",
       "c.yml:3:15: groups[0].counters: must be target, prefix/LEN (LEN 0 to 128) or group, not "
       "\"prefix/\""},
      {"groups:\n  - name: a\n    counters: prefix/-1\n",
       "c.yml:3:15: groups[0].counters: must be target, prefix/LEN (LEN 0 to 128) or group, not "
       "\"prefix/-1\""},
      {"groups:\n  - name: a\n    counters: prefix/24x\n",
       "c.yml:3:15: groups[0].counters: must be target, prefix/LEN (LEN 0 to 128) or group, not "
       "\"prefix/24x\""},
      {"groups:\n  - name: a\n    labels: [a]\n",
       "c.yml:3:13: groups[0].labels: expected a mapping of label names to values"},
      {"groups:\n  - name: a\n    labels: {1x: b}\n",
       "c.yml:3:14: groups[0].labels: invalid label name \"1x\""},
      {"groups:\n  - name: a\n    labels: {host: b}\n",
       "c.yml:3:14: groups[0].labels: label name \"host\" is reserved"},
      {"groups:\n  - name: a\n    labels: {__x: b}\n",
       "c.yml:3:14: groups[0].labels: label name \"__x\" is reserved"},
      {"groups:\n  - name: a\n    labels: {site: [b]}\n",
       "c.yml:3:20: groups[0].labels.site: expected a text"},
      {"groups:\n  - name: a\n    labels: {reason: b}\n",
       "c.yml:3:14: groups[0].labels: label name \"reason\" is reserved"},
      {"groups:\n  - name: a\n    source: \"::1\"\n",
       "c.yml:3:13: groups[0].source: invalid IPv4 address \"::1\""},
      {"groups:\n  - name: a\n    source: 127.1\n",
       "c.yml:3:13: groups[0].source: invalid IPv4 address \"127.1\""},
      {"groups:\n  - name: a\n    source: [127.0.0.1]\n",
       "c.yml:3:13: groups[0].source: expected an IPv4 address"},
      {"groups:\n  - name: a\n    source6: 127.0.0.1\n",
       "c.yml:3:14: groups[0].source6: invalid IPv6 address \"127.0.0.1\""},
      {"groups:\n  - name: a\n    source6: \"fe80::1%\"\n",
       "c.yml:3:14: groups[0].source6: invalid IPv6 address \"fe80::1%\""},
      {"groups:\n  - name: a\n    interface: \"\"\n",
       "c.yml:3:16: groups[0].interface: invalid interface name \"\" (1 to 15 bytes without "
       "'/', ':' or blanks)"},
      {"groups:\n  - name: a\n    interface: a123456789abcdef\n",
       "c.yml:3:16: groups[0].interface: invalid interface name \"a123456789abcdef\" (1 to 15 "
       "bytes without '/', ':' or blanks)"},
      {"groups:\n  - name: a\n    interface: eth0:1\n",
       "c.yml:3:16: groups[0].interface: invalid interface name \"eth0:1\" (1 to 15 bytes "
       "without '/', ':' or blanks)"},
      // Every text that becomes a label is UTF-8: Prometheus refuses a whole scrape for
      // one label that is not.
      {"groups:\n  - name: a\n    labels: {site: \"fra\xff\"}\n",
       "c.yml:3:20: groups[0].labels.site: not valid UTF-8 (byte 4)"},
      {"groups:\n  - name: a\n    labels: {site: \"\xed\xa0\x80\"}\n",
       "c.yml:3:20: groups[0].labels.site: not valid UTF-8 (byte 1)"},
      {"groups:\n  - name: \"lab\xc3\"\n",
       "c.yml:2:11: groups[0].name: not valid UTF-8 (byte 4)"},
      {"groups:\n  - name: a\n    hosts: [\"fe80::1%eth\xe2\x82\"]\n",
       "c.yml:3:13: groups[0].hosts[0]: invalid IPv6 address \"fe80::1%eth\xe2\x82\""},
      {"groups:\n  - name: a\n    interface: \"eth\xc0\xaf\"\n",
       "c.yml:3:16: groups[0].interface: not valid UTF-8 (byte 4)"},
      // A link-local address names a host only on one link.
      {"groups:\n  - name: a\n    hosts: [\"fe80::1\"]\n",
       "c.yml:3:13: groups[0].hosts[0]: link-local address \"fe80::1\" needs a zone: "
       "fe80::1%INTERFACE"},
      {"groups:\n  - name: a\n    hosts:\n      - fe80::/120\n",
       "c.yml:4:9: groups[0].hosts[0]: prefix \"fe80::/120\" is link-local: its addresses name "
       "hosts only with a zone; list them as addresses with %interface"},
      {"groups:\n  - name: a\n    file_sd: sd.json\n",
       "c.yml:3:14: groups[0].file_sd: expected a list of file names or globs"},
      {"groups:\n  - name: a\n    file_sd: [\"\"]\n",
       "c.yml:3:15: groups[0].file_sd[0]: must be a file name or glob"},
      {"groups:\n  - name: a\n    ttl: 0\n",
       "c.yml:3:10: groups[0].ttl: must be a whole number from 1 to 255, not \"0\""},
      {"groups:\n  - name: a\n    ttl: 256\n",
       "c.yml:3:10: groups[0].ttl: must be a whole number from 1 to 255, not \"256\""},
      {"groups:\n  - name: a\n    ttl: 0x40\n",
       "c.yml:3:10: groups[0].ttl: must be a whole number from 1 to 255, not \"0x40\""},
      {"groups:\n  - name: a\n    traffic_class: -1\n",
       "c.yml:3:20: groups[0].traffic_class: must be a whole number from 0 to 255 (decimal, or "
       "hexadecimal after 0x), not \"-1\""},
      {"groups:\n  - name: a\n    traffic_class: 0x100\n",
       "c.yml:3:20: groups[0].traffic_class: must be a whole number from 0 to 255 (decimal, or "
       "hexadecimal after 0x), not \"0x100\""},
      {"groups:\n  - name: a\n    mark: 4294967296\n",
       "c.yml:3:11: groups[0].mark: must be a whole number from 0 to 4294967295 (decimal, or "
       "hexadecimal after 0x), not \"4294967296\""},
      {"groups:\n  - name: a\n    mark: 0x\n",
       "c.yml:3:11: groups[0].mark: must be a whole number from 0 to 4294967295 (decimal, or "
       "hexadecimal after 0x), not \"0x\""},
      {"groups:\n  - name: a\n    mark: 1 2\n",
       "c.yml:3:11: groups[0].mark: must be a whole number from 0 to 4294967295 (decimal, or "
       "hexadecimal after 0x), not \"1 2\""},
      {"groups:\n  - name: a\n    sockets: icmp\n",
       "c.yml:3:14: groups[0].sockets: must be raw, datagram or raw_then_datagram, not \"icmp\""},
      {"groups:\n  - name: a\n    sockets: Raw\n",
       "c.yml:3:14: groups[0].sockets: must be raw, datagram or raw_then_datagram, not \"Raw\""},
      {"groups:\n  - name: a\n    socket: raw\n", "c.yml:3:5: groups[0]: unknown field \"socket\""},
      {"rtt_buckets: []\n", "c.yml:1:14: rtt_buckets: expected at least one upper bound"},
      {"rtt_buckets: [0.1, 0.1]\n",
       "c.yml:1:20: rtt_buckets[1]: upper bounds must be positive and increasing"},
      {"rtt_buckets: [0.1, x]\n", "c.yml:1:20: rtt_buckets[1]: invalid number \"x\""},
      {"rtt_buckets: [.inf]\n", "c.yml:1:15: rtt_buckets[0]: invalid number \".inf\""},
      {"resolve_interval: 500ms\n", "c.yml:1:19: resolve_interval: must be at least 1s"},
      {"groups:\n  - name: a\n    rtt_buckets: [0.2, 0.1]\n",
       "c.yml:3:24: groups[0].rtt_buckets[1]: upper bounds must be positive and increasing"},
      {"groups:\n  - name: a\n    native_schema: 9\n",
       "c.yml:3:20: groups[0].native_schema: must be a whole number from -4 to 8, not \"9\""},
      {"groups:\n  - name: a\n    native_schema: -5\n",
       "c.yml:3:20: groups[0].native_schema: must be a whole number from -4 to 8, not \"-5\""},
      {"groups:\n  - name: a\n    native_zero_threshold: -0.1\n",
       "c.yml:3:28: groups[0].native_zero_threshold: must be from 0 to 1 (second)"},
      {"groups:\n  - name: a\n    native_zero_threshold: 2\n",
       "c.yml:3:28: groups[0].native_zero_threshold: must be from 0 to 1 (second)"},
      {"groups:\n  - name: a\n    native_zero_threshold: 1us\n",
       "c.yml:3:28: groups[0].native_zero_threshold: invalid number \"1us\""},
      {"groups:\n  - name: a\n   hosts: []\n", "c.yml:3:4: yaml: end of sequence not found"},
      {"groups: [\n", "c.yml:2:1: yaml: end of sequence flow not found"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.yaml);
    std::string err;
    EXPECT_FALSE(parseConfig(c.yaml, "c.yml", &err));
    EXPECT_EQ(err, c.err);
  }
}

TEST(ParseConfig, ReadsTheIPVersionPreferenceOfAGroup) {
  std::string err;
  const std::optional<Config> c = parseConfig(R"(
groups:
  - {name: six, hosts: [a.example], preferred_ip_protocol: ip6, ip_protocol_fallback: false}
  - {name: four, hosts: [a.example], preferred_ip_protocol: ip4}
  - {name: any, hosts: [a.example]}
)", "c.yml", &err);
  ASSERT_TRUE(c) << err;
  EXPECT_EQ(c->groups[0].ipPreference, (IPPreference{IPProtocol::kIPv6, false}));
  EXPECT_EQ(c->groups[1].ipPreference, (IPPreference{IPProtocol::kIPv4, true}));
  EXPECT_EQ(c->groups[2].ipPreference, (IPPreference{IPProtocol::kAny, true}));
}

TEST(PreferredAddresses, TakesThePreferredVersionAndFallsBackOnlyWhenAsked) {
  auto v4 = std::make_shared<const IPAddress>(IPAddress{{192, 0, 2, 1}, ""});
  auto mapped = std::make_shared<const IPAddress>(
      IPAddress{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 2}, ""});
  auto v6 = std::make_shared<const IPAddress>(
      IPAddress{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, ""});
  using List = std::vector<std::shared_ptr<const IPAddress>>;
  const struct {
    const char* why;
    List all;
    IPPreference pref;
    List want;
  } kCases[] = {
      {"no preference: the resolver's order", {v6, v4}, {}, {v6, v4}},
      {"ip4 first, in order; the mapped form is IPv4", {v6, mapped, v4}, {IPProtocol::kIPv4, true}, {mapped, v4}},
      {"ip6 first", {v4, v6}, {IPProtocol::kIPv6, false}, {v6}},
      {"ip6 missing, falls back", {v4}, {IPProtocol::kIPv6, true}, {v4}},
      {"ip6 missing, no fallback", {v4, mapped}, {IPProtocol::kIPv6, false}, {}},
      {"nothing at all", {}, {IPProtocol::kIPv4, true}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(preferredAddresses(c.all, c.pref), c.want);
  }
  IPProtocol p = IPProtocol::kAny;
  EXPECT_TRUE(parseIPProtocol("ip6", &p));
  EXPECT_EQ(p, IPProtocol::kIPv6);
  for (const char* bad : {"", "ip", "IP4", "ipv4", "4"}) EXPECT_FALSE(parseIPProtocol(bad, &p)) << bad;
}

TEST(ParseDuration, AcceptsUnitsLargestFirst) {
  // An empty optional marks a text that must be refused. Units must strictly descend, so "30s1m"
  // and "1s1s" both fail. The sum is exact: 1.25m is 75000 ms, but 1.5ms is no whole number. The
  // long fractions show that trailing zeros do no harm while a tiny nonzero digit still counts.
  // The last entry is too large for 64-bit milliseconds.
  const struct {
    const char* text;
    std::optional<std::int64_t> ms;
  } kCases[] = {
      {"1s", 1000},       {"250ms", 250},   {"1m30s", 90000}, {"2h", 7200000},
      {"1d", 86400000},   {"0s", 0},        {"1h1ms", 3600001},
      {"", std::nullopt}, {"s", std::nullopt}, {"1", std::nullopt},
      // Decimal fractions, as the prober configurations users copy from write them;
      // the sum must be whole milliseconds.
      {"1.5s", 1500},     {"0.2s", 200},    {"1.25m", 75000}, {"0.5h", 1800000},
      {"1m0.5s", 60500},  {"2.000s", 2000}, {"1.5ms", std::nullopt}, {"0.0001s", std::nullopt},
      {"1.s", std::nullopt}, {".5s", std::nullopt}, {"1.5.5s", std::nullopt},
      {"0.1000000000000000000000s", 100}, {"0.0000000000000000000001s", std::nullopt},
      {"30s1m", std::nullopt}, {"1s1s", std::nullopt}, {"-1s", std::nullopt},
      {"1us", std::nullopt}, {"1 s", std::nullopt}, {"99999999999999999d", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::optional<Millis> d = parseDuration(c.text);
    // ASSERT ends the test when only one side has a value, so |c.ms| is known to hold one wherever
    // it is dereferenced below.
    ASSERT_EQ(d.has_value(), c.ms.has_value());
    if (d) {
      EXPECT_EQ(d->count(), *c.ms);
    }
  }
}

// Parts that are zero are left out, so 3600001 ms has neither minutes nor seconds. Zero itself
// still needs a unit and becomes "0s" instead of an empty text.
TEST(DurationText, ShortestForm) {
  EXPECT_EQ(durationText(Millis(0)), "0s");
  EXPECT_EQ(durationText(Millis(800)), "800ms");
  EXPECT_EQ(durationText(Millis(90000)), "1m30s");
  EXPECT_EQ(durationText(Millis(3600001)), "1h1ms");
}

// Covers both paths of addCommandLineTargets: a configuration that already has a group named
// "default", and one without any groups.
TEST(CommandLineTargets, JoinTheDefaultGroupOnce) {
  std::string err;
  std::optional<Config> c =
      parseConfig("groups: [{name: default, hosts: [127.0.0.1], interval: 2s}]", "c.yml", &err);
  ASSERT_TRUE(c) << err;
  const auto a = parseHost("127.0.0.1", &err);
  const auto b = parseHost("127.0.0.2", &err);
  addCommandLineTargets(&*c, {*a, *b});
  ASSERT_EQ(c->groups.size(), 1u);
  ASSERT_EQ(c->groups[0].hosts.size(), 2u);
  EXPECT_EQ(c->groups[0].hosts[1].text, "127.0.0.2");
  EXPECT_EQ(c->groups[0].interval, Millis(2000));  // the group's own settings

  // Built without parseConfig, so the new group has to get its defaults from addCommandLineTargets
  // itself. The 500 ms timeout matches what a parsed group gets with the default interval.
  Config empty;
  addCommandLineTargets(&empty, {*b});
  ASSERT_EQ(empty.groups.size(), 1u);
  EXPECT_EQ(empty.groups[0].name, "default");
  EXPECT_EQ(empty.groups[0].timeout, Millis(500));
}

TEST(CommandLineTargets, TakeTheirSettingsIntoAGroupOfTheirOwnOnly) {
  std::string err;
  const auto a = parseHost("127.0.0.1", &err);
  CommandLineSettings settings;
  settings.interval = Millis(200);
  settings.size = 56;
  settings.buckets = {0.001, 0.5};
  Config made;
  ASSERT_TRUE(addCommandLineTargets(&made, {*a}, settings, &err)) << err;
  ASSERT_EQ(made.groups.size(), 1u);
  EXPECT_EQ(made.groups[0].interval, Millis(200));
  EXPECT_EQ(made.groups[0].timeout, Millis(100));  // half the interval, as in a file
  EXPECT_EQ(made.groups[0].packetSize, 56);
  EXPECT_EQ(groupBuckets(made, made.groups[0]), (std::vector<double>{0.001, 0.5}));

  // A file's group "default" has settings of its own: the flags' would be a guess, and
  // the configuration is left as it was.
  std::optional<Config> c = parseConfig("groups: [{name: default, hosts: [127.0.0.2]}]", "c.yml", &err);
  ASSERT_TRUE(c) << err;
  for (CommandLineSettings one : {CommandLineSettings{Millis(200), {}, {}},
                                  CommandLineSettings{{}, 56, {}}, CommandLineSettings{{}, {}, {0.5}}}) {
    err.clear();
    EXPECT_FALSE(addCommandLineTargets(&*c, {*a}, one, &err));
    EXPECT_NE(err.find("has a group \"default\""), std::string::npos) << err;
    EXPECT_EQ(c->groups[0].hosts.size(), 1u);
  }
  EXPECT_TRUE(addCommandLineTargets(&*c, {*a}, {}, &err));  // no settings: they join it
  EXPECT_EQ(c->groups[0].hosts.size(), 2u);
}

}  // namespace
}  // namespace echoround::exporter
