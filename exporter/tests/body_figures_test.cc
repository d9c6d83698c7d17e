#include "exporter/scrape/body_figures.h"

#include <numeric>

#include <gtest/gtest.h>

#include "exporter/base/exposition.h"
#include "exporter/scrape/metrics_body.h"
#include "exporter/scrape/metrics_proto.h"
#include "exporter/tests/snapshot_builder.h"

namespace echoround::exporter {
namespace {

// A group of |n| targets of 198.51.100.0/22, with the classic buckets of three bounds.
std::shared_ptr<GroupSnapshot> group(int n) {
  SnapshotBuilder b("slow");
  b.Labels({})
      .Histograms(std::make_shared<const Buckets>(std::vector<double>{0.0001, 0.001, 0.01}))
      .Host(HostInfo{"198.51.100.0/22", true, 0, nullptr, "", ""});
  for (int i = 0; i < n; ++i) {
    b.Target(IPAddress{{198, 51, static_cast<std::uint8_t>(100 + i / 256), static_cast<std::uint8_t>(i % 256)}, ""},
             0, static_cast<std::uint32_t>(i));
  }
  auto g = b.Build(4);
  g->pinged = static_cast<std::size_t>(n);
  return g;
}

// One cycle of |g|: every target replies after |rttNs| but every third, which is lost.
void cycle(const std::shared_ptr<GroupSnapshot>& g, std::int64_t rttNs) {
  TargetTable& table = tableOf(g);
  for (std::size_t i = 0; i < table.size(); ++i)
    table.record(i, i % 3 == 0 ? Outcome::kLost : Outcome::kReply, rttNs + static_cast<std::int64_t>(i), *g->buckets);
  g->stats->cycles.fetch_add(1);
}

// The per-target families of a text body: what its figures hold (the group's own
// families are read as the body begins).
std::string targetFamilies(const std::string& text) {
  return text.substr(text.find("# HELP echoround_requests_total"));
}

std::string textOf(std::shared_ptr<const BodyFigures> figures) {
  MetricsBody body(std::move(figures), ProcessStatus{});
  std::string out;
  while (body.Next(out, 1 << 12)) {
  }
  return targetFamilies(out);
}

std::string protoOf(std::shared_ptr<const BodyFigures> figures) {
  MetricsProtoBody body(std::move(figures), ProcessStatus{}, nullptr);
  std::string out;
  while (body.Next(out, 1 << 12)) {
  }
  return out;
}

constexpr std::size_t kReader = 64;  // a reader's buffers, in these tests

TEST(BodyMemory, BodiesOfOneCycleShareOneCopyAndEachStaysAsItBegan) {
  const std::shared_ptr<GroupSnapshot> g = group(300);
  cycle(g, 40000);
  const std::vector<std::shared_ptr<const GroupSnapshot>> groups = {g};
  const std::string before = targetFamilies(metricsText(groups, ProcessStatus{}));
  BodyMemory memory(std::size_t{64} << 20);
  auto a = memory.Take(groups, "192.0.2.1", kReader);
  auto b = memory.Take(groups, "192.0.2.2", kReader);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(&a->figures(0), &b->figures(0));
  EXPECT_EQ(memory.copies(), 1u);
  EXPECT_EQ(memory.used(), a->figures(0).bytes() + 2 * kReader);

  EXPECT_EQ(textOf(b), before);
  // The protobuf body from a shared copy is the one of a copy of its own.
  EXPECT_EQ(protoOf(b), protoOf(BodyMemory::unbounded().Take(groups, "", 0)));

  // A cycle ends: a body that starts now has a copy of its own; the first two keep theirs.
  cycle(g, 3000000);
  auto c = memory.Take(groups, "192.0.2.1", kReader);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(&c->figures(0), &a->figures(0));
  EXPECT_EQ(memory.copies(), 2u);
  const std::string after = targetFamilies(metricsText(groups, ProcessStatus{}));
  EXPECT_NE(before, after);
  EXPECT_EQ(textOf(a), before);
  EXPECT_EQ(textOf(c), after);
  a.reset();
  b.reset();
  EXPECT_EQ(memory.copies(), 1u);
  c.reset();
  EXPECT_EQ(memory.copies(), 0u);
  EXPECT_EQ(memory.used(), 0u);
}

TEST(BodyMemory, ABodyBeyondTheBudgetOrItsClientsShareIsRefusedAtOnce) {
  const std::shared_ptr<GroupSnapshot> g = group(600);
  cycle(g, 40000);
  const std::vector<std::shared_ptr<const GroupSnapshot>> groups = {g};
  const std::size_t copy = GroupFigures(*g).bytes();
  ASSERT_GT(copy, 4 * kReader);
  // Room for three copies and three readers; a client may hold half.
  BodyMemory memory(3 * copy + 3 * kReader);
  auto a1 = memory.Take(groups, "192.0.2.1", kReader);
  ASSERT_NE(a1, nullptr);
  auto a2 = memory.Take(groups, "192.0.2.1", kReader);  // the same cycle: the same copy
  ASSERT_NE(a2, nullptr);
  cycle(g, 40000);  // the same round trips: copies of the same size
  // A second copy for the same client is more than its share.
  EXPECT_EQ(memory.Take(groups, "192.0.2.1", kReader), nullptr);
  auto b = memory.Take(groups, "192.0.2.2", kReader);
  ASSERT_NE(b, nullptr);
  cycle(g, 40000);
  // A third copy does not fit beside two copies and three readers.
  EXPECT_EQ(memory.Take(groups, "192.0.2.3", kReader), nullptr);
  EXPECT_EQ(memory.used(), 2 * copy + 3 * kReader);
  // Once a body ends, its room is there for the next one, and bodies stay exact.
  b.reset();
  auto c = memory.Take(groups, "192.0.2.3", kReader);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(textOf(c), targetFamilies(metricsText(groups, ProcessStatus{})));
  a1.reset();
  a2.reset();
  c.reset();
  EXPECT_EQ(memory.used(), 0u);
}

TEST(BodyMemory, ByDefaultTwoCopiesAndTheReadersAllowance) {
  const std::shared_ptr<GroupSnapshot> g = group(2000);
  cycle(g, 40000);
  const std::vector<std::shared_ptr<const GroupSnapshot>> groups = {g};
  BodyMemory memory;
  const std::size_t reader = kReaderAllowance / 4;
  std::vector<std::shared_ptr<const BodyFigures>> held;
  for (const char* client : {"192.0.2.1", "192.0.2.2"}) {
    held.push_back(memory.Take(groups, client, reader));
    ASSERT_NE(held.back(), nullptr) << client;
    cycle(g, 40000);
  }
  // A third copy is one too many, though the readers' allowance has room.
  EXPECT_EQ(memory.Take(groups, "192.0.2.3", reader), nullptr);
  EXPECT_EQ(memory.copies(), 2u);
  // Readers of the last cycle's copy fit until the allowance is taken.
  cycle(g, 40000);
  held[0].reset();
  for (const char* client : {"192.0.2.3", "192.0.2.4", "192.0.2.5"}) {
    held.push_back(memory.Take(groups, client, reader));
    ASSERT_NE(held.back(), nullptr) << client;
  }
  EXPECT_EQ(memory.copies(), 2u);
  EXPECT_EQ(memory.Take(groups, "192.0.2.6", reader), nullptr);
}

// Aggregated series and counts past 32 bits are copied exactly.
TEST(GroupFigures, AggregatesAndWideCountsAsTheyAre) {
  const std::shared_ptr<GroupSnapshot> g = group(4);
  cycle(g, 40000);
  g->targets = g->targets->Widened();
  g->counters = CounterSeries::kGroup;
  g->counterSeries = {Aggregate{g->labels, std::make_shared<TargetState>(0)}};
  g->counterSeries[0].state->requests = std::uint64_t{1} << 40;
  g->counterSeries[0].state->replies = (std::uint64_t{1} << 40) - 1;
  g->histogram = HistogramSeries::kGroup;
  g->groupHistogram = std::make_shared<TargetState>(g->buckets->seconds.size() + 1);
  g->groupHistogram->buckets[1] = std::uint64_t{5} << 32;
  g->groupHistogram->rttSumNs = std::uint64_t{7} << 40;
  g->groupHistogram->observe(*g->buckets, 2000);
  const GroupFigures f(*g);
  std::uint64_t row[kCounterValues];
  f.counterRow(0, row);
  EXPECT_EQ(row[0], std::uint64_t{1} << 40);
  EXPECT_EQ(row[1], (std::uint64_t{1} << 40) - 1);
  EXPECT_EQ(row[kLateColumn], 0u);
  std::uint64_t sum = 0;
  std::uint64_t classic[4] = {};
  NativeRead native;
  unpackRoundTrips(f.roundTrips(), &sum, classic, 4, &native);
  EXPECT_EQ(sum, (std::uint64_t{7} << 40) + 2000);
  EXPECT_EQ(classic[0], 1u);
  EXPECT_EQ(classic[1], std::uint64_t{5} << 32);
  EXPECT_EQ(native.zero + std::accumulate(native.counts.begin(), native.counts.end(), std::uint64_t{0}), 1u);
  const std::string text = metricsText({g}, ProcessStatus{});
  EXPECT_NE(text.find("echoround_requests_total{group=\"slow\"} 1099511627776\n"), std::string::npos) << text;
  EXPECT_NE(text.find("echoround_rtt_seconds_bucket{group=\"slow\",le=\"0.001\"} 21474836481\n"),
            std::string::npos) << text;
}

}  // namespace
}  // namespace echoround::exporter
