#include "exporter/base/exposition.h"

#include <gtest/gtest.h>

#include <string>

namespace echoround::exporter {
namespace {

TEST(Exposition, EscapesLabelValuesAndHelp) {
  std::string v;
  // A label value stands between quotes, so backslash, quote and newline are escaped and a tab
  // stays. Help text is not quoted, so its quotes stay too.
  appendLabelValue(v, "a\\b\"c\nd\te");
  EXPECT_EQ(v, "a\\\\b\\\"c\\nd\te");
  std::string h;
  appendHelpText(h, "x\\y\"z\nw");
  EXPECT_EQ(h, "x\\\\y\"z\\nw");
  // The pairs come without braces, which lets a caller add further labels such as le or error.
  EXPECT_EQ(labelPairs({{"group", "g\"1"}, {"host", "h"}}), "group=\"g\\\"1\",host=\"h\"");
}

TEST(Exposition, NumbersAsGoFormatsThem) {
  const struct {
    double v;
    const char* text;
  } kCases[] = {
      {0.00005, "5e-05"},      {0.0001, "0.0001"},   {0.0002, "0.0002"},
      {26.2144, "26.2144"},    {1, "1"},             {0, "0"},
      {1.5e-7, "1.5e-07"},     {123456789, "1.23456789e+08"},
      {0.000148818, "0.000148818"},  {1e21, "1e+21"}, {999999, "999999"}, {1e6, "1e+06"}, {1797922203.5265532, "1.7979222035265532e+09"},
      {-2.5, "-2.5"},          {1.0 / 0.0, "+Inf"},  {-1.0 / 0.0, "-Inf"},
      {100, "100"},            {1e20, "1e+20"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(doubleText(c.v), c.text);
  }
  EXPECT_EQ(doubleText(0.0 / 0.0), "NaN");
  std::string u;
  // The largest 64-bit count must keep every digit; by way of a double it would be rounded to
  // 2^64.
  appendUint(u, 18446744073709551615ULL);
  EXPECT_EQ(u, "18446744073709551615");
}

}  // namespace
}  // namespace echoround::exporter
