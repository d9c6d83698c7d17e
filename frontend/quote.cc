/*
 * Turns arbitrary bytes into a quoted, escaped text. quote walks the input from front to back:
 * decodeUTF8 takes one character at a time, isPrint looks it up in a table of code point ranges,
 * and the character is then copied or written as an escape. A byte that cannot be decoded is
 * escaped alone, so every input gives a result and none is dropped. Nothing here keeps state
 * between calls.
 */
#include "frontend/quote.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace echoround::frontend {
namespace {

// Both ends belong to the range.
struct CodeRange {
  char32_t first;
  char32_t last;
};

// The ranges must ascend without overlapping, since isPrint finds its range by binary search.
constexpr CodeRange kPrintable[] = {
#include "frontend/unicode_print.inc"
};

constexpr char kHexDigits[] = "0123456789abcdef";

// Appends |value| as |digits| lower-case hex digits.
void appendHex(std::string* out, std::uint32_t value, int digits) {
  // Starts at the highest digit: for 4 digits the shifts are 12, 8, 4, 0.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out->push_back(kHexDigits[(value >> shift) & 0xf]);
  }
}

// Decodes one UTF-8 character at the start of |s| into |c| and returns its length, or 0
// when the first byte does not start a valid sequence: a stray continuation byte, a
// truncated sequence, an overlong form, a surrogate or a value above U+10FFFF.
std::size_t decodeUTF8(std::string_view s, char32_t* c) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    *c = b0;
    return 1;
  }
  std::size_t len;
  char32_t value;
  char32_t min;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, value = b0 & 0x1fu, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, value = b0 & 0x0fu, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, value = b0 & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3fu);
  }
  // |min| catches overlong forms the first byte lets through, such as e0 80 80; ed a0 80 decodes
  // to the surrogate U+D800 and f4 90 80 80 to U+110000.
  if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  *c = value;
  return len;
}

}  // namespace

bool isPrint(char32_t c) {
  const CodeRange* end = std::end(kPrintable);
  // Finds the first range that does not end before |c|; |c| is printable only if that range has
  // also begun.
  const CodeRange* it = std::partition_point(
      std::begin(kPrintable), end, [c](const CodeRange& r) { return r.last < c; });
  return it != end && it->first <= c;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    char32_t c = 0;
    std::size_t len = decodeUTF8(text, &c);
    if (len == 0) {
      out += "\\x";
      appendHex(&out, static_cast<unsigned char>(text[0]), 2);
      // Skips a single byte, so a valid character right after a broken sequence is still
      // recognised.
      text.remove_prefix(1);
      continue;
    }
    // Must come before the isPrint test, as both characters are printable and would be copied
    // bare.
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (isPrint(c)) {
      out.append(text.substr(0, len));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20) {
            out += "\\x";
            appendHex(&out, c, 2);
          } else if (c <= 0xffff) {
            out += "\\u";
            appendHex(&out, c, 4);
          } else {
            out += "\\U";
            appendHex(&out, c, 8);
          }
      }
    }
    text.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

}  // namespace echoround::frontend
