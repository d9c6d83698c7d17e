#include "exporter/state/state.h"

#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "exporter/state/native_histogram.h"

namespace echoround::exporter {
namespace {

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

// Duplicates take no memory until a table's first one; then they count per target in
// 64 bits whatever the counters' width, are shared by the widened table and carried into
// a new layout with the target.
TEST(TargetTable, DuplicatesFromTheFirstOnWidenedAndCarried) {
  auto layout = std::make_shared<TargetLayout>();
  layout->records.resize(3);
  for (std::uint8_t i = 0; i < 3; ++i) layout->records[i].ip = {192, 0, 2, static_cast<std::uint8_t>(i + 1)};
  layout->host = {0, 0, 0};
  layout->pos = {0, 1, 2};
  TargetTable t(layout, 0);
  EXPECT_FALSE(t.anyDuplicates());
  EXPECT_EQ(t.duplicates(1), 0u);
  const std::uint64_t many = std::uint64_t{1} << 33;  // past what a narrow counter holds
  t.addDuplicates(1, many);
  t.addDuplicates(1, 2);
  ASSERT_TRUE(t.anyDuplicates());
  EXPECT_FALSE(t.wide());
  EXPECT_EQ(t.duplicates(1), many + 2);
  EXPECT_EQ(t.duplicates(0), 0u);

  const auto wide = t.Widened();
  EXPECT_EQ(wide->duplicates(1), many + 2);
  wide->addDuplicates(2, 1);
  EXPECT_EQ(wide->duplicates(2), 1u);

  TargetTable moved(layout, 0);
  moved.carryFrom(*wide, 1, 0, false);
  moved.carryFrom(*wide, 0, 1, false);
  EXPECT_EQ(moved.duplicates(0), many + 2);
  EXPECT_EQ(moved.duplicates(1), 0u);
  moved.addDuplicates(0, 1);
  EXPECT_EQ(moved.duplicates(0), many + 3);
  EXPECT_EQ(wide->duplicates(1), many + 2) << "a copy, not the old table's counts";
  TargetTable none(layout, 0);
  none.carryFrom(t, 0, 0, false);
  EXPECT_FALSE(none.anyDuplicates()) << "a target without duplicates brings none";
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
