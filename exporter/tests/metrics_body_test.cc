#include "exporter/scrape/metrics_body.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "exporter/base/exposition.h"
#include "exporter/state/state.h"
#include "exporter/tests/snapshot_builder.h"

namespace echoround::exporter {
namespace {

// A snapshot of one group with one target and a name not resolved, as the exporter
// builds it, after four cycles: a reply of 50 µs, only an earlier cycle's reply, then
// replies of 500 µs and 2 ms.
std::shared_ptr<GroupSnapshot> oneTarget(const std::string& host) {
  auto g = SnapshotBuilder("lab")
               .Labels({{"site", "a\"b"}})
               .Timing(Millis(1000), Millis(800))
               .Histograms(std::make_shared<const Buckets>(std::vector<double>{0.0001, 0.001}))
               .Host(HostInfo{host, false, 0, nullptr, "", ""})
               .Host(HostInfo{"gw.example", false, 0, std::make_shared<NameState>(), "", ""})
               .Target(IPAddress{{192, 0, 2, 2}, ""}, 0, 0)
               .Target(IPAddress{}, 1, 1)  // the name has no address
               .Build(3);
  TargetTable& t = tableOf(g);
  t.record(0, Outcome::kReply, 50000, *g->buckets);
  t.record(0, Outcome::kLate, 0, *g->buckets);
  t.record(0, Outcome::kReply, 500000, *g->buckets);
  t.record(0, Outcome::kReply, 2000000, *g->buckets);
  g->pinged = 1;
  return g;
}

TEST(MetricsBody, TargetSeriesWithCumulativeBuckets) {
  auto g = oneTarget("h\\1\n");
  g->stats->recordCycle("listen ip4:icmp : socket: operation not permitted", ErrorKind::kPermission);
  g->stats->recordCycle("", ErrorKind::kNone);
  const std::string text = metricsText({g}, ProcessStatus{true, 1.5, std::nullopt});
  const std::string labels = "group=\"lab\",host=\"h\\\\1\\n\",ip=\"192.0.2.2\",site=\"a\\\"b\"";
  const std::string want =
      "# HELP echoround_requests_total Echo requests sent to the target, one per cycle.\n"
      "# TYPE echoround_requests_total counter\n"
      "echoround_requests_total{" + labels + "} 4\n";
  EXPECT_NE(text.find(want), std::string::npos) << text;
  EXPECT_NE(text.find("echoround_replies_total{" + labels + "} 3\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE echoround_late_replies_total counter\n"
                      "echoround_late_replies_total{" + labels + "} 1\n"),
            std::string::npos) << text;
  const std::string histogram =
      "# TYPE echoround_rtt_seconds histogram\n"
      "echoround_rtt_seconds_bucket{" + labels + ",le=\"0.0001\"} 1\n"
      "echoround_rtt_seconds_bucket{" + labels + ",le=\"0.001\"} 2\n"
      "echoround_rtt_seconds_bucket{" + labels + ",le=\"+Inf\"} 3\n"
      "echoround_rtt_seconds_sum{" + labels + "} 0.00255\n"
      "echoround_rtt_seconds_count{" + labels + "} 3\n";
  EXPECT_NE(text.find(histogram), std::string::npos) << text;
  EXPECT_NE(text.find("echoround_cycle_failures_total{group=\"lab\",site=\"a\\\"b\",error=\"permission\"} 1\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("echoround_targets{group=\"lab\",site=\"a\\\"b\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("echoround_build_info{compiler=\""), std::string::npos) << text;
  EXPECT_NE(text.find(",version=\"" ECHOROUND_EXPORTER_VERSION "\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("echoround_config_last_reload_successful 1\n"), std::string::npos);
  // The name without an address: its series with ip="", nothing counted.
  const std::string unresolved = "group=\"lab\",host=\"gw.example\",ip=\"\",site=\"a\\\"b\"";
  EXPECT_NE(text.find("echoround_requests_total{" + unresolved + "} 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("echoround_rtt_seconds_count{" + unresolved + "} 0\n"), std::string::npos);
  EXPECT_NE(text.find("echoround_group_last_cycle_ok{group=\"lab\",site=\"a\\\"b\"} 1\n"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

// The failed-cycle label is the error's kind: errors of one kind with different texts
// (addresses, interface names) share a series, and the text stays the last error's.
TEST(MetricsBody, FailedCyclesByKindOfError) {
  auto g = oneTarget("h");
  g->stats->recordCycle("listen ip4:icmp 192.0.2.9: bind: cannot assign requested address",
                        ErrorKind::kSocket);
  EXPECT_EQ(g->stats->recordCycle("listen ip4:icmp : setsockopt: no such device", ErrorKind::kSocket),
            "listen ip4:icmp 192.0.2.9: bind: cannot assign requested address");
  g->stats->recordCycle("listen ip4:icmp : setsockopt: invalid argument",
                        ErrorKind::kInvalidArgument);
  g->stats->recordCycle("made from a text", ErrorKind::kNone);
  EXPECT_EQ(g->stats->recordCycle("", ErrorKind::kNone), "made from a text");
  const std::string text = metricsText({g}, ProcessStatus{});
  const std::string l = "group=\"lab\",site=\"a\\\"b\"";
  for (const std::string& want :
       {"echoround_cycle_failures_total{" + l + ",error=\"socket\"} 2\n",
        "echoround_cycle_failures_total{" + l + ",error=\"invalid_argument\"} 1\n",
        "echoround_cycle_failures_total{" + l + ",error=\"other\"} 1\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << text;
  }
  EXPECT_EQ(text.find("bind"), std::string::npos) << text;
}

// Pinger::Stats() of each cycle add up into the group's loss accounting, each count in
// its own series.
TEST(MetricsBody, CycleStatsAddUpPerGroup) {
  auto g = oneTarget("h");
  CycleStats s;
  s.Sent = 10;
  s.WriteErrors = 1;
  s.Reported = 6;
  s.ZeroRTT = 2;
  s.NotTarget = 3;
  s.NotEchoReply = 4;
  s.Duplicate = 5;
  s.Unreadable = 6;
  s.LeftQueued = 7;
  s.KernelDrops = 8;
  g->stats->addStats(s);
  g->stats->addStats(s);
  const std::string text = metricsText({g}, ProcessStatus{});
  const std::string l = "{group=\"lab\",site=\"a\\\"b\"";
  for (const std::string& want :
       {"# TYPE echoround_write_errors_total counter\nechoround_write_errors_total" + l + "} 2\n",
        "# TYPE echoround_kernel_drops_total counter\nechoround_kernel_drops_total" + l + "} 16\n",
        "echoround_foreign_replies_total" + l + "} 4\n",
        "# TYPE echoround_dropped_packets_total counter\n"
        "echoround_dropped_packets_total" + l + ",reason=\"not_target\"} 6\n"
        "echoround_dropped_packets_total" + l + ",reason=\"not_echo_reply\"} 8\n"
        "echoround_dropped_packets_total" + l + ",reason=\"duplicate\"} 10\n"
        "echoround_dropped_packets_total" + l + ",reason=\"unreadable\"} 12\n"
        "echoround_dropped_packets_total" + l + ",reason=\"left_queued\"} 14\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << text;
  }
}

TEST(MetricsBody, PiecesMakeTheSameBodyAndNoFamilyTwice) {
  std::vector<std::shared_ptr<const GroupSnapshot>> groups = {oneTarget("a"), oneTarget("b")};
  const std::string whole = metricsText(groups, ProcessStatus{});
  MetricsBody body(groups, ProcessStatus{});
  std::string pieces;
  int calls = 0;
  while (body.Next(pieces, 1)) ++calls;
  EXPECT_EQ(pieces, whole);
  EXPECT_GT(calls, 3);
  // Each family is announced once, with both groups' series under it.
  std::size_t at = 0;
  int types = 0;
  while ((at = whole.find("# TYPE echoround_rtt_seconds ", at)) != std::string::npos) {
    ++types;
    ++at;
  }
  EXPECT_EQ(types, 1);
}

TEST(MetricsBody, ACycleEndingDuringAScrapeDoesNotSplitIt) {
  auto g = oneTarget("h");
  MetricsBody body({g}, ProcessStatus{});
  std::string text;
  ASSERT_TRUE(body.Next(text, 1));  // the scrape has begun
  // A cycle ends: one more request and reply, observed in the first bucket.
  tableOf(g).record(0, Outcome::kReply, 40000, *g->buckets);
  while (body.Next(text, 1 << 20)) {
  }
  // Every family shows the figures from before the cycle, as one.
  EXPECT_NE(text.find("echoround_requests_total{group=\"lab\",host=\"h\",ip=\"192.0.2.2\",site=\"a\\\"b\"} 4\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("echoround_replies_total{group=\"lab\",host=\"h\",ip=\"192.0.2.2\",site=\"a\\\"b\"} 3\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("le=\"+Inf\"} 3\n"), std::string::npos) << text;
}

// Late replies are rare: a series only for a target (or an aggregate) that had one, and
// no family at all while none had; the group's sum stays.
TEST(MetricsBody, LateRepliesOnlyWhereThereWereSome) {
  auto g = oneTarget("a");  // the target had one, the name without an address none
  g->stats->foreignReplies = 1;
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  std::string text = metricsText({g}, ProcessStatus{});
  EXPECT_EQ(count(text, "\nechoround_late_replies_total{"), 1u) << text;
  EXPECT_NE(text.find("echoround_late_replies_total{group=\"lab\",host=\"a\",ip=\"192.0.2.2\",site=\"a\\\"b\"} 1\n"),
            std::string::npos) << text;
  EXPECT_EQ(count(text, "\nechoround_requests_total{"), 2u);
  EXPECT_NE(text.find("echoround_foreign_replies_total{group=\"lab\",site=\"a\\\"b\"} 1\n"),
            std::string::npos) << text;

  // The same targets with replies only: no late series, no family.
  g->targets = std::make_shared<TargetTable>(g->targets->layout, 3);
  tableOf(g).record(0, Outcome::kReply, 50000, *g->buckets);
  tableOf(g).record(0, Outcome::kLost, 0, *g->buckets);
  text = metricsText({g}, ProcessStatus{});
  EXPECT_EQ(text.find("echoround_late_replies_total{"), std::string::npos) << text;
  EXPECT_EQ(text.find("# TYPE echoround_late_replies_total"), std::string::npos) << text;
  EXPECT_EQ(count(text, "\nechoround_requests_total{"), 2u);

  // Aggregated counters: the same rule for the aggregate's series.
  g->counters = CounterSeries::kGroup;
  g->counterSeries = {Aggregate{g->labels, std::make_shared<TargetState>(0)}};
  g->counterSeries[0].state->requests = 6;
  text = metricsText({g}, ProcessStatus{});
  EXPECT_EQ(text.find("echoround_late_replies_total{"), std::string::npos) << text;
  g->counterSeries[0].state->late = 1;
  text = metricsText({g}, ProcessStatus{});
  EXPECT_NE(text.find("# TYPE echoround_late_replies_total counter\n"
                      "echoround_late_replies_total{group=\"lab\",site=\"a\\\"b\"} 1\n"),
            std::string::npos) << text;
  EXPECT_EQ(count(text, "\nechoround_late_replies_total{"), 1u);
}

// Duplicate replies are sparse like the late ones: a series only for a target (or an
// aggregate) that had one, its family after the late replies, none while no target had
// any; the same body when written in small pieces.
TEST(MetricsBody, DuplicateRepliesOnlyWhereThereWereSome) {
  auto g = oneTarget("a");
  auto other = oneTarget("b");
  other->name = "other";
  other->labels = labelPairs({{"group", "other"}});
  const std::string before = metricsText({g, other}, ProcessStatus{});
  EXPECT_EQ(before.find("echoround_duplicate_replies"), std::string::npos) << before;

  tableOf(g).addDuplicates(0, 2);
  tableOf(g).addDuplicates(0, 1);
  std::string text = metricsText({g, other}, ProcessStatus{});
  const std::string family =
      "echoround_late_replies_total{group=\"other\",host=\"b\",ip=\"192.0.2.2\",site=\"a\\\"b\"} 1\n"
      "# HELP echoround_duplicate_replies_total Echo replies that repeated the target's own reply to a "
      "request of the same cycle (ping's DUP!): the host or the path sent it more than once. Not counted "
      "as replies. A series appears with its first duplicate.\n"
      "# TYPE echoround_duplicate_replies_total counter\n"
      "echoround_duplicate_replies_total{group=\"lab\",host=\"a\",ip=\"192.0.2.2\",site=\"a\\\"b\"} 3\n"
      "# HELP echoround_rtt_seconds ";
  EXPECT_NE(text.find(family), std::string::npos) << text;
  // Nothing else changed: the body without that family is the one before.
  const std::size_t from = text.find("# HELP echoround_duplicate_replies_total");
  EXPECT_EQ(text.substr(0, from) + text.substr(text.find("# HELP echoround_rtt_seconds")), before);
  {
    MetricsBody body({g, other}, ProcessStatus{});
    std::string pieces;
    while (body.Next(pieces, 1)) {
    }
    EXPECT_EQ(pieces, text);
  }  // so that the next bodies read the figures anew

  // Aggregated counters: the aggregate's own count, not its targets'.
  g->counters = CounterSeries::kGroup;
  g->counterSeries = {Aggregate{g->labels, std::make_shared<TargetState>(0)}};
  text = metricsText({g}, ProcessStatus{});
  EXPECT_EQ(text.find("echoround_duplicate_replies_total{"), std::string::npos) << text;
  g->counterSeries[0].state->duplicates = 7;
  text = metricsText({g}, ProcessStatus{});
  EXPECT_NE(text.find("# TYPE echoround_duplicate_replies_total counter\n"
                      "echoround_duplicate_replies_total{group=\"lab\",site=\"a\\\"b\"} 7\n"),
            std::string::npos) << text;
}

// A group that shows hop limits has a series for each target that had a reply, with the
// target's labels whatever its counters make; other groups have none, and without any
// reply there is no family.
TEST(MetricsBody, HopLimitsOnlyWhereAGroupShowsThemAndATargetHadAReply) {
  auto shown = oneTarget("a");
  auto other = oneTarget("b");
  other->name = "other";
  other->labels = labelPairs({{"group", "other"}});
  shown->hopLimits = std::make_shared<HopLimits>(shown->size());
  std::string text = metricsText({shown, other}, ProcessStatus{});
  EXPECT_EQ(text.find("echoround_reply_hop_limit"), std::string::npos) << "no reply yet";

  shown->hopLimits->Set(0, 57);
  shown->counters = CounterSeries::kGroup;
  shown->counterSeries = {Aggregate{shown->labels, std::make_shared<TargetState>(0)}};
  text = metricsText({shown, other}, ProcessStatus{});
  const std::string family =
      "# TYPE echoround_reply_hop_limit gauge\n"
      "echoround_reply_hop_limit{group=\"lab\",host=\"a\",ip=\"192.0.2.2\",site=\"a\\\"b\"} 57\n"
      "# HELP echoround_rtt_seconds ";
  EXPECT_NE(text.find(family), std::string::npos) << text;
  MetricsBody body({shown, other}, ProcessStatus{});
  std::string pieces;
  while (body.Next(pieces, 1)) {
  }
  EXPECT_EQ(pieces, text);
}

TEST(MetricsBody, NoTargetsNoTargetFamilies) {
  const std::string text = metricsText({}, ProcessStatus{false, 0, std::nullopt});
  EXPECT_EQ(text.find("echoround_requests_total"), std::string::npos);
  EXPECT_NE(text.find("echoround_config_last_reload_successful 0\n"), std::string::npos);
}

}  // namespace
}  // namespace echoround::exporter
