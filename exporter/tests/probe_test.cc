#include "exporter/probing/probe.h"

#include <gtest/gtest.h>

#include <chrono>

namespace echoround::exporter {
namespace {

TEST(ProbeBudget, IsTheScrapeTimeoutLessTheMarginWithinBounds) {
  using std::chrono::milliseconds;
  EXPECT_EQ(probeBudget(""), kDefaultProbeTimeout);
  EXPECT_EQ(probeBudget("2"), milliseconds(1500));
  EXPECT_EQ(probeBudget("0.9"), milliseconds(400));
  EXPECT_EQ(probeBudget("0.1"), milliseconds(100));
  EXPECT_EQ(probeBudget("3600"), kMaxProbeTimeout);
  EXPECT_EQ(probeBudget("1e400"), kMaxProbeTimeout);
  for (const char* bad : {"x", "-1", "0", "nan", "2s"}) EXPECT_EQ(probeBudget(bad), kDefaultProbeTimeout) << bad;
  // Another margin: the header's time less it, still within the bounds; no header, the
  // default whatever the margin.
  EXPECT_EQ(probeBudget("2", milliseconds(0)), milliseconds(2000));
  EXPECT_EQ(probeBudget("2", milliseconds(1500)), milliseconds(500));
  EXPECT_EQ(probeBudget("2", milliseconds(10000)), milliseconds(100));
  EXPECT_EQ(probeBudget("", milliseconds(1500)), kDefaultProbeTimeout);
}

}  // namespace
}  // namespace echoround::exporter
