#include "exporter/base/logfmt.h"

#include <string>

#include <gtest/gtest.h>

namespace echoround::exporter {
namespace {

TEST(Logfmt, QuotesWhatNeedsIt) {
  EXPECT_EQ(logfmtLine(LogLevel::kWarn, "cycle failed",
                       {{"group", "lab"}, {"err", "a \"b\"\\\n"}, {"empty", ""}, {"k", "a=b"}}),
            "level=warn msg=\"cycle failed\" group=lab err=\"a \\\"b\\\"\\\\\\n\" empty=\"\" "
            "k=\"a=b\"\n");
  std::string v;
  appendLogfmtValue(v, std::string("x\x01y", 3));
  EXPECT_EQ(v, "\"x\\u0001y\"");
}

}  // namespace
}  // namespace echoround::exporter
