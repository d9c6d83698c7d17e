#include "exporter/scrape/process_metrics.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace echoround::exporter {
namespace {

TEST(ProcessMetrics, ReadsTheStatLine) {
  // A command name with blanks and parentheses, as a process may give itself.
  const std::string stat =
      "4242 (a) b (c) S 1 4242 4242 0 -1 4194560 500 0 0 0 250 150 0 0 20 0 9 0 1000 "
      "123456789 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  const std::optional<ProcessFigures> p = parseProcStat(stat, 1'700'000'000, 100, 4096);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->cpuSeconds, 4.0);
  EXPECT_DOUBLE_EQ(p->startTimeSeconds, 1'700'000'010);
  EXPECT_EQ(p->virtualBytes, 123456789u);
  EXPECT_EQ(p->residentBytes, 300u * 4096);
  EXPECT_FALSE(parseProcStat("4242 (a) S 1 2", 0, 100, 4096));

  const std::optional<ProcessFigures> self = readProcessFigures();
  ASSERT_TRUE(self);
  EXPECT_GT(self->residentBytes, 0u);
  EXPECT_GT(self->openFds, 2u);
  EXPECT_GE(self->maxFds, self->openFds);
}

}  // namespace
}  // namespace echoround::exporter
