#include "exporter/base/json.h"

#include <string>

#include <gtest/gtest.h>

namespace echoround::exporter {
namespace {

TEST(JSON, StringsAreSafeInsideAPageScript) {
  const struct {
    std::string text;
    const char* json;
  } kCases[] = {
      {"", "\"\""},
      {"lab \xc3\xa9", "\"lab \xc3\xa9\""},  // UTF-8 as it is
      {"\"\\", "\"\\\"\\\\\""},
      {"</script><!--&", "\"\\u003c/script\\u003e\\u003c!--\\u0026\""},
      {std::string("\0\x1f\x7f", 3), "\"\\u0000\\u001f\\u007f\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    std::string out = "x";
    appendJSONString(out, c.text);
    EXPECT_EQ(out, std::string("x") + c.json);
  }
  std::string e;
  appendUnicodeEscape(e, 0x0a);
  EXPECT_EQ(e, "\\u000a");
}

}  // namespace
}  // namespace echoround::exporter
