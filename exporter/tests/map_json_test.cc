// The map's data: the history kept per target, the cells' states, the layout and the
// figures of /map.json, and one cell's history; the page's files as built in.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <algorithm>

#include "exporter/config/targets.h"
#include "exporter/site/map_json.h"
#include "exporter/site/web_assets.h"
#include "exporter/state/state.h"
#include "exporter/tests/snapshot_builder.h"

namespace echoround::exporter {
namespace {

constexpr std::uint8_t kLost = CycleHistory::kLost;
constexpr std::uint8_t kLate = CycleHistory::kLate;
// A histogram layout of one bucket (no bounds), as the tables of these tests have.
const Buckets kOneBucket{std::vector<double>{}};

TEST(CycleHistory, RoundTripsOnALogScaleWithDecadesOnStepBounds) {
  const struct {
    std::int64_t ns;
    int code;
  } kCases[] = {
      {0, 2},           {1, 2},            {999, 2},
      {1000, 2},        {1075, 3},         {9999, 33},         {10000, 34},
      {999999, 97},     {1000000, 98},     {9999999, 129},     {10000000, 130},
      {99999999, 161},  {100000000, 162},  {80600000000, 255}, {INT64_MAX, 255},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(CycleHistory::RTTCode(c.ns), c.code);
  }
  EXPECT_EQ(CycleHistory::StepNs(98), 1000000);
  EXPECT_EQ(CycleHistory::StepNs(130), 10000000);
  EXPECT_EQ(CycleHistory::StepNs(2), 1000);
  // A step is at most 7.5 % wide, so a round trip reads back within that.
  for (int c = 3; c < 256; ++c) {
    const auto code = static_cast<std::uint8_t>(c);
    EXPECT_LT(CycleHistory::StepNs(code) * 1000, CycleHistory::StepNs(code - 1) * 1076) << c;
    EXPECT_EQ(CycleHistory::RTTCode(CycleHistory::StepNs(code)), code) << c;
  }
}

// A target's history in its table: the last sixty cycles, oldest first, also when
// carried into another table.
TEST(CycleHistory, KeepsTheLastSixtyCyclesOldestFirst) {
  auto layout = std::make_shared<TargetLayout>();
  layout->records.resize(1);
  layout->records[0].ip = {192, 0, 2, 1};
  layout->host = {0};
  layout->pos = {0};
  TargetTable t(layout, 1);
  std::uint8_t out[kHistoryCycles];
  EXPECT_EQ(t.history(0, 0, out), 0u);
  for (std::uint64_t n = 0; n < 3; ++n) t.record(0, n == 1 ? Outcome::kLost : Outcome::kReply, 5000, kOneBucket);
  ASSERT_EQ(t.history(0, 3, out), 3u);
  EXPECT_EQ(out[0], CycleHistory::RTTCode(5000));
  EXPECT_EQ(out[1], kLost);
  EXPECT_EQ(out[2], CycleHistory::RTTCode(5000));
  // Past the ring's length the oldest go: cycle n has round trip (n + 1) µs.
  for (std::uint64_t n = 3; n < 130; ++n)
    t.record(0, Outcome::kReply, static_cast<std::int64_t>(n + 1) * 1000, kOneBucket);
  ASSERT_EQ(t.history(0, 130, out), std::size_t{kHistoryCycles});
  EXPECT_EQ(out[0], CycleHistory::RTTCode(71000));
  EXPECT_EQ(out[kHistoryCycles - 1], CycleHistory::RTTCode(130000));
  TargetTable copy(layout, 1);
  copy.carryFrom(t, 0, 0, true);
  std::uint8_t again[kHistoryCycles];
  ASSERT_EQ(copy.history(0, 130, again), std::size_t{kHistoryCycles});
  EXPECT_TRUE(std::equal(out, out + kHistoryCycles, again));
}

// A cycle's entry |first|, then ten cycles of |then|.
std::vector<std::uint8_t> oneThenTen(std::uint8_t first, std::uint8_t then) {
  std::vector<std::uint8_t> v(11, then);
  v[0] = first;
  return v;
}

TEST(MapCellState, FromTheRecentCycles) {
  const std::uint8_t fast = CycleHistory::RTTCode(400000), ok = CycleHistory::RTTCode(1000000),
                     slow = CycleHistory::RTTCode(10000000), slower = CycleHistory::RTTCode(100000000),
                     justFast = CycleHistory::RTTCode(999999);
  const struct {
    const char* what;
    bool resolved;
    bool failing;
    std::vector<std::uint8_t> entries;
    MapCell want;
  } kCases[] = {
      {"a name without address", false, false, {}, MapCell::kUnresolved},
      {"no cycle yet", true, false, {}, MapCell::kNoData},
      {"no cycle, the group's fail", true, true, {}, MapCell::kFailed},
      {"fast", true, true, {fast, justFast}, MapCell::kFast},
      {"1 ms is no longer fast", true, false, {ok}, MapCell::kOK},
      {"10 ms", true, false, {slow}, MapCell::kSlow},
      {"100 ms", true, false, {slower}, MapCell::kSlower},
      {"lost last", true, false, {fast, fast, kLost}, MapCell::kLostLast},
      {"late last", true, false, {fast, kLate}, MapCell::kLate},
      {"late last, lost before", true, false, {kLost, kLate}, MapCell::kLate},
      {"late before: no reply of its own then", true, false, {fast, kLate, fast}, MapCell::kSomeLoss},
      {"late, then lost", true, false, {kLate, kLost}, MapCell::kDown},
      {"lost in a recent cycle", true, false, {fast, kLost, fast}, MapCell::kSomeLoss},
      {"nothing in ten cycles", true, false, std::vector<std::uint8_t>(10, kLost), MapCell::kDown},
      {"nothing since the one before the last ten", true, false, oneThenTen(fast, kLost),
       MapCell::kDown},
      {"a loss before the last ten", true, false, oneThenTen(kLost, fast), MapCell::kFast},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cellState(c.resolved, c.failing, c.entries.data(), c.entries.size()), c.want);
  }
}

// A group of |ips| in one block (a prefix's members when they follow on from each
// other), each with the round trips of |cycles| (-1: no reply, 0: a late one), at the
// cells |pos| (default: in order), of the hosts |hosts| (default: the block's prefix).
std::shared_ptr<GroupSnapshot> group(const std::vector<std::string>& ips,
                                     const std::vector<std::vector<std::int64_t>>& cycles,
                                     std::vector<std::uint32_t> pos = {},
                                     const std::vector<std::string>& hosts = {}) {
  SnapshotBuilder b("lab");
  b.Timing(Millis(1000), Millis(500)).Version(7).Block(Block{"2001:db8::/126", 4, 1});
  std::vector<std::string> hostOf;
  for (std::size_t i = 0; i < ips.size(); ++i) {
    const std::string host = hosts.empty() ? "2001:db8::/126" : hosts[i];
    if (hostOf.empty() || hostOf.back() != host) {
      b.Host(HostInfo{host, host == "2001:db8::/126", 0, nullptr, "", ""});
      hostOf.push_back(host);
    }
    std::string err;
    b.Target(parseHost(ips[i], &err)->base, static_cast<std::uint32_t>(hostOf.size() - 1),
             pos.empty() ? static_cast<std::uint32_t>(i) : pos[i]);
  }
  auto g = b.Build(1);
  TargetTable& table = tableOf(g);
  for (std::size_t i = 0; i < ips.size(); ++i) {
    for (const std::int64_t rtt : cycles[i])
      table.record(i, rtt < 0 ? Outcome::kLost : rtt == 0 ? Outcome::kLate : Outcome::kReply, rtt, kOneBucket);
  }
  return g;
}

std::string field(const std::string& json, const std::string& name) {
  const std::size_t at = json.find("\"" + name + "\":");
  if (at == std::string::npos) return "(none)";
  const std::size_t start = at + name.size() + 3;
  std::size_t end = start;
  int depth = 0;
  for (bool quoted = false; end < json.size(); ++end) {
    const char c = json[end];
    if (c == '"' && json[end - 1] != '\\') quoted = !quoted;
    if (quoted) continue;
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
  }
  return json.substr(start, end - start);
}

TEST(MapJSON, LayoutOnceThenStatesAndTheWorst) {
  // Three members of a prefix, the fourth cell a hole; the third with an address that
  // does not follow on (as if another set had put it there) is sent as it is.
  auto g = group({"2001:db8::", "2001:db8::1", "2001:db8::7"},
                 {{1000, -1, 1000}, {-1, -1, -1}, {2000000, 0}}, {0, 1, 3});
  const std::string full = mapJSON({g}, "");
  EXPECT_EQ(field(full, "version"), "\"7\"");
  EXPECT_EQ(field(full, "layout"), "true");
  EXPECT_EQ(field(full, "first"), "[\"2001:db8::\"]");
  EXPECT_EQ(field(full, "ip"), "[null,null,\"2001:db8::7\"]");
  EXPECT_EQ(field(full, "runs"), "[0,0,2,0,3,1]");
  EXPECT_EQ(field(full, "hosts"), "[\"2001:db8::/126\"]");
  EXPECT_EQ(field(full, "state"), "\"ldt\"");
  // [cell, lost, late, cycles]: the most lost first.
  EXPECT_EQ(field(full, "worst"), "[[1,3,0,3],[0,1,0,3],[2,0,1,2]]");

  const std::string figures = mapJSON({g}, "7");
  EXPECT_EQ(field(figures, "layout"), "false");
  EXPECT_EQ(field(figures, "ip"), "(none)");
  EXPECT_EQ(field(figures, "runs"), "(none)");
  EXPECT_EQ(field(figures, "state"), "\"ldt\"");
}

TEST(MapJSON, AddressesOfPrefixMembersFollowOnAsThePageWritesThem) {
  const struct {
    std::vector<std::string> ips;
    const char* first;
    const char* sent;
  } kCases[] = {
      {{"192.0.2.254", "192.0.2.255"}, "\"192.0.2.254\"", "[null,null]"},
      // The longest run of zero groups is written "::", one zero group is not.
      {{"2001:db8:0:1::fffe", "2001:db8:0:1::ffff", "2001:db8:0:1::1:0"}, "\"2001:db8:0:1::fffe\"",
       "[null,null,null]"},
      {{"::", "::1"}, "\"::\"", "[null,null]"},
      {{"1:0:0:2::", "1:0:0:2::1"}, "\"1:0:0:2::\"", "[null,null]"},
      // Past the end of the family's addresses, and a text the page would write otherwise.
      {{"255.255.255.255", "0.0.0.0"}, "\"255.255.255.255\"", "[null,\"0.0.0.0\"]"},
      // An IPv4-mapped record's text is its IPv4 address's, as everywhere.
      {{"::ffff:192.0.2.1"}, "\"192.0.2.1\"", "[null]"},
      {{"fe80::1%eth0"}, "null", "[\"fe80::1%eth0\"]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ips[0]);
    auto g = group(c.ips, std::vector<std::vector<std::int64_t>>(c.ips.size()));
    const std::string json = mapJSON({g}, "");
    EXPECT_EQ(field(json, "first"), std::string("[") + c.first + "]");
    EXPECT_EQ(field(json, "ip"), c.sent);
  }
  // Hosts that are not the block's prefix (the group's other hosts) keep their address,
  // even where it follows on.
  auto g = group({"192.0.2.1", "192.0.2.2"}, {{}, {}}, {}, {"192.0.2.1", "gw.example"});
  EXPECT_EQ(field(mapJSON({g}, ""), "ip"), "[\"192.0.2.1\",\"192.0.2.2\"]");
}

TEST(MapJSON, OneCellsHistory) {
  auto g = group({"2001:db8::", "2001:db8::1"}, {{1000, -1, 0, 25000000}, {}});
  std::string out;
  ASSERT_TRUE(mapCellJSON({g}, "lab", "0", &out));
  EXPECT_EQ(field(out, "ip"), "\"2001:db8::\"");
  EXPECT_EQ(field(out, "req"), "4");
  EXPECT_EQ(field(out, "rep"), "2");
  EXPECT_EQ(field(out, "late"), "1");
  // The middle of each step, in µs (25 ms reads back as 24.6); -1 no reply, -2 a late one.
  EXPECT_EQ(field(out, "history"), "[1,-1,-2,24582]") << out;
  ASSERT_TRUE(mapCellJSON({g}, "lab", "1", &out));
  EXPECT_EQ(field(out, "history"), "[]");
  for (const char* cell : {"2", "", "-1", "1x", "99999999999"}) {
    SCOPED_TRACE(cell);
    EXPECT_FALSE(mapCellJSON({g}, "lab", cell, &out));
  }
  EXPECT_FALSE(mapCellJSON({g}, "other", "0", &out));
}

TEST(WebAssets, TheFilesBuiltInAreTheSourcesByteForByte) {
  for (const char* name : {"map.html", "map.js", "map.css"}) {
    SCOPED_TRACE(name);
    std::ifstream in(std::string(ECHOROUND_WEB_DIR) + "/" + name, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read the source";
    std::ostringstream file;
    file << in.rdbuf();
    EXPECT_EQ(webAsset(name), file.str());
  }
  EXPECT_TRUE(webAsset("embed.cmake").empty());
  EXPECT_TRUE(webAsset("").empty());
}

}  // namespace
}  // namespace echoround::exporter
