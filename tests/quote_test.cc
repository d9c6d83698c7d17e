#include "frontend/quote.h"

#include <string>

#include <gtest/gtest.h>

namespace echoround::frontend {
namespace {

TEST(Quote, EscapesWhatIsNotPrintable) {
  const struct {
    std::string text;
    const char* want;
  } kCases[] = {
      {"", R"("")"},
      {"example.com", R"("example.com")"},
      {"a b~", R"("a b~")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x1f", R"("\x1f")"},
      // DEL is not below 32, so it takes the \u form.
      {"\x7f", R"("\u007f")"},
      // Printable non-ASCII characters stay as they are: letters, marks, numbers, symbols.
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},               // été
      {"e\xcc\x81", "\"e\xcc\x81\""},                               // e + COMBINING ACUTE
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""}, // 日本
      {"\xc2\xb5", "\"\xc2\xb5\""},                                 // MICRO SIGN
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                         // U+FFFD itself
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                 // U+1F600, above U+FFFF
      {"\xf0\x9d\x90\x80", "\"\xf0\x9d\x90\x80\""},                 // U+1D400 MATHEMATICAL BOLD A
      {"\xf0\x9f\xab\xa8", "\"\xf0\x9f\xab\xa8\""},                 // U+1FAE8, new in Unicode 15.0
      // Other blanks, format and control characters, private use and unassigned.
      {"\xc2\xa0", R"("\u00a0")"},                                  // NO-BREAK SPACE
      {"\xc2\x85", R"("\u0085")"},                                  // NEXT LINE (Cc)
      {"\xc2\xad", R"("\u00ad")"},                                  // SOFT HYPHEN (Cf)
      {"\xe2\x80\xa8", R"("\u2028")"},                              // LINE SEPARATOR
      {"\xe3\x80\x80", R"("\u3000")"},                              // IDEOGRAPHIC SPACE
      {"\xef\xbb\xbf", R"("\ufeff")"},                              // BYTE ORDER MARK
      {"\xee\x80\x80", R"("\ue000")"},                              // private use
      {"\xcd\xb8", R"("\u0378")"},                                  // unassigned
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                      // LANGUAGE TAG (Cf)
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},                      // last code point, unassigned
      {"\xf0\x9f\xab\xbf", R"("\U0001faff")"},                      // unassigned
      // Bytes that are not valid UTF-8 are escaped one at a time.
      {"\xff", R"("\xff")"},
      {"a\x80z", R"("a\x80z")"},
      {"\xe2\x82", R"("\xe2\x82")"},                                // truncated €
      {"\xe2\x82z", R"("\xe2\x82z")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                                // overlong '/'
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},                        // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                        // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},                // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", R"("\xf8\x88\x80\x80\x80")"},        // five-byte form
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(quote(c.text), c.want);
  }
}

TEST(IsPrint, FollowsTheGeneralCategoryAtRangeEdges) {
  const struct {
    char32_t c;
    bool want;
  } kCases[] = {
      {0x00, false},   {0x1f, false},  {0x20, true},     {0x21, true},    {0x7e, true},
      {0x7f, false},   {0x9f, false},  {0xa0, false},    {0xa1, true},    {0xac, true},
      {0xad, false},   {0xae, true},   {0x377, true},    {0x378, false},  {0x2028, false},
      {0xd800, false}, {0xe000, false}, {0xfffd, true},  {0xfffe, false}, {0x10000, true},
      {0x1faf8, true}, {0x20000, true}, {0xe0100, true}, {0x10ffff, false}, {0x110000, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(isPrint(c.c), c.want);
  }
}

}  // namespace
}  // namespace echoround::frontend
