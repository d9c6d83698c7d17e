#include "exporter/base/text.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace echoround::exporter {
namespace {

TEST(Text, QuotesAndErrnoTexts) {
  EXPECT_EQ(quoted("eth0"), "\"eth0\"");
  EXPECT_EQ(quoted(""), "\"\"");
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(errnoText(EACCES), "permission denied");
  EXPECT_EQ(errnoText(99999), "errno 99999");
}

// A text from a client or a file is quoted so that it cannot end the quote or bring
// control bytes into a reply or a terminal; other bytes stay as they are.
TEST(Text, QuotedEscapesWhatCouldEndOrHideTheText) {
  const struct {
    std::string text;
    const char* want;
  } kCases[] = {
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\tcol", "\"line\\nnext\\tcol\""},
      {std::string("192.0.2.2\0x", 11), "\"192.0.2.2\\x00x\""},
      {"\x1b[31mred\x7f", "\"\\x1b[31mred\\x7f\""},
      {"bad\xff\xc3", "\"bad\xff\xc3\""},
  };
  for (const auto& c : kCases) EXPECT_EQ(exporter::quoted(c.text), c.want) << c.want;
}

TEST(Text, ValidUTF8NamesTheFirstBadByte) {
  const struct {
    const char* why;
    std::string text;
    bool ok;
    std::size_t badAt;
  } kCases[] = {
      {"ASCII", "lab-1", true, 0},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8c\x8d", true, 0},
      {"a lone continuation byte", "ab\x80", false, 2},
      {"an overlong slash", "a\xc0\xaf", false, 1},
      {"a surrogate", "\xed\xa0\x80", false, 0},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false, 0},
      {"cut short", "x\xe2\x82", false, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    std::size_t at = 0;
    EXPECT_EQ(validUTF8(c.text, &at), c.ok);
    if (!c.ok) {
      EXPECT_EQ(at, c.badAt);
    }
  }
}

TEST(Text, HeaderWordsTrimmedAndComparedWithoutCase) {
  EXPECT_EQ(trimBlanks(" \tgzip \t"), "gzip");
  EXPECT_EQ(trimBlanks("   "), "");
  EXPECT_EQ(trimBlanks("a b"), "a b");
  EXPECT_TRUE(equalsIgnoreCase("GZip", "gzip"));
  EXPECT_FALSE(equalsIgnoreCase("gzip", "gzip2"));
  EXPECT_FALSE(equalsIgnoreCase("\xc3\xa9", "\xc3\x89"));  // only ASCII letters fold
}

}  // namespace
}  // namespace echoround::exporter
