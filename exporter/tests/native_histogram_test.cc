#include "exporter/state/native_histogram.h"

#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exporter/config/config.h"

namespace echoround::exporter {
namespace {

// Bucket i of schema s holds (2^((i-1)/2^s), 2^(i/2^s)]: the bounds themselves, values
// just inside them, and the zero-crossing powers of two.
TEST(NativeLayout, KeysAtAndAroundTheBounds) {
  const struct {
    int schema;
    double value;
    int key;
  } kCases[] = {
      {0, 1, 0},         {0, 1.0000001, 1},   {0, 2, 1},      {0, 0.5, -1},    {0, 0.75, 0},
      {0, 3e-5, -15},    {3, 1, 0},           {3, 1.01, 1},   {3, std::exp2(0.125), 1},
      {3, std::exp2(-15.125), -121},          {3, 2.79e-5, -121}, {3, 2.8e-5, -120}, {3, 2.5e-5, -122},
      {-1, 1, 0},        {-1, 3, 1},          {-1, 4, 1},     {-1, 4.5, 2},    {-1, 0.25, -1},
      {-1, 0.2, -1},     {-2, 16, 1},         {-2, 17, 2},    {-2, 1.0 / 16, -1},
      {8, 1, 0},         {8, 2, 256},         {2, 0.5, -4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "schema " << c.schema << " value " << c.value);
    EXPECT_EQ(NativeLayout(c.schema, 0).keyOf(c.value), c.key);
  }
}

TEST(NativeLayout, EveryValueLiesInItsBucket) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> exponent(-20, 6);  // a microsecond to a minute
  for (int schema = kMinNativeSchema; schema <= kMaxNativeSchema; ++schema) {
    const NativeLayout layout(schema, 0);
    const double perDoubling = std::exp2(schema);
    for (int i = 0; i < 2000; ++i) {
      const double v = std::exp2(exponent(rng));
      const int key = layout.keyOf(v);
      EXPECT_LE(v, std::exp2(key / perDoubling) * (1 + 1e-12)) << schema << " " << v;
      EXPECT_GT(v, std::exp2((key - 1) / perDoubling) * (1 - 1e-12)) << schema << " " << v;
    }
  }
  // A round trip up to the threshold is zero; nanoseconds are whole.
  const NativeLayout layout(3, 1e-6);
  EXPECT_TRUE(layout.isZero(1000));
  EXPECT_FALSE(layout.isZero(1001));
}

TEST(NativeCounts, GrowsToEveryKeyAndKeepsTheCounts) {
  NativeCounts counts;
  std::map<int, std::uint64_t> want;
  // Keys wandering down, up, back and far away: the window grows several times.
  for (const int key : {-120, -120, -119, -130, -121, -90, -200, -120, 5, -119}) {
    counts.observe(key);
    ++want[key];
  }
  counts.observeZero();
  NativeRead r;
  counts.read(r);
  EXPECT_EQ(r.zero, 1u);
  std::map<int, std::uint64_t> got;
  for (std::size_t i = 0; i < r.counts.size(); ++i)
    if (r.counts[i] != 0) got[r.first + static_cast<int>(i)] = r.counts[i];
  EXPECT_EQ(got, want);
  EXPECT_LE(r.first, -200);
  EXPECT_GE(r.first + static_cast<int>(r.counts.size()), 6);
}

// A scrape reads while the prober's round trips grow the window again and again, and
// the windows outgrown are reclaimed after each "cycle": under its guard the reader
// never reads a freed window (the sanitizer builds tell), and its totals only grow.
TEST(NativeCounts, AGuardedReaderNeverReadsAReclaimedWindow) {
  NativeCounts counts;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::uint64_t last = 0;
    NativeRead r;
    while (!done.load()) {
      NativeReadGuard guard;
      counts.read(r);
      std::uint64_t total = r.zero;
      for (const std::uint64_t c : r.counts) total += c;
      EXPECT_GE(total, last);
      last = total;
    }
  });
  std::uint64_t observed = 0;
  for (int cycle = 0; cycle < 2000; ++cycle) {
    // Keys that wander further each cycle: every few cycles a new window.
    counts.observe(cycle % 2 == 0 ? -cycle : cycle);
    if (cycle % 7 == 0) counts.observeZero();
    observed += cycle % 7 == 0 ? 2u : 1u;
    reclaimNativeWindows();
  }
  done = true;
  reader.join();
  reclaimNativeWindows();
  NativeRead r;
  counts.read(r);
  std::uint64_t total = r.zero;
  for (const std::uint64_t c : r.counts) total += c;
  EXPECT_EQ(total, observed);
}

}  // namespace
}  // namespace echoround::exporter
