// The quoted form of any bytes: it reads back to exactly those bytes, holds only
// printable characters between its quotes, and uses each escape only where it belongs.
#include <cstdint>
#include <optional>
#include <string>

#include "frontend/quote.h"
#include "fuzz/fuzz_check.h"

namespace {

using echoround::frontend::isPrint;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper-case hex is never written
}

std::optional<std::uint32_t> readHex(std::string_view s, std::size_t at, std::size_t digits) {
  if (at + digits > s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int d = hexValue(s[at + i]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

void appendUTF8(std::string* out, char32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xc0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xe0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xf0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

// One well-formed UTF-8 character at |at| (shortest form, no surrogate, at most
// U+10FFFF): its length, or 0.
std::size_t utf8Length(std::string_view s, std::size_t at, char32_t* c) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  const unsigned char b0 = b(0);
  std::size_t len = b0 < 0x80 ? 1 : (b0 & 0xe0) == 0xc0 ? 2 : (b0 & 0xf0) == 0xe0 ? 3
                                  : (b0 & 0xf8) == 0xf0 ? 4 : 0;
  if (len == 0 || at + len > s.size()) return 0;
  char32_t v = len == 1 ? b0 : b0 & (0x7f >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *c = v;
  return len;
}

// Reads a quoted form back, checking each piece on the way.
std::string unquote(std::string_view q) {
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  const std::string_view body = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size();) {
    if (body[i] != '\\') {
      char32_t c = 0;
      const std::size_t len = utf8Length(body, i, &c);
      FUZZ_CHECK(len > 0);
      FUZZ_CHECK(c != '"');
      FUZZ_CHECK(isPrint(c));
      out.append(body.substr(i, len));
      i += len;
      continue;
    }
    FUZZ_CHECK(i + 1 < body.size());
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case 'x': {
        const auto v = readHex(body, i, 2);
        FUZZ_CHECK(v);
        // A control character without a letter escape, or a byte outside valid UTF-8.
        FUZZ_CHECK(*v < 0x20 || *v >= 0x80);
        FUZZ_CHECK(*v != '\a' && *v != '\b' && *v != '\f' && *v != '\n' && *v != '\r' &&
                   *v != '\t' && *v != '\v');
        out.push_back(static_cast<char>(*v));
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        const std::size_t digits = e == 'u' ? 4 : 8;
        const auto v = readHex(body, i, digits);
        FUZZ_CHECK(v);
        FUZZ_CHECK(e == 'u' ? *v >= 0x20 : (*v > 0xffff && *v <= 0x10ffff));
        FUZZ_CHECK(*v < 0xd800 || *v > 0xdfff);
        FUZZ_CHECK(!isPrint(static_cast<char32_t>(*v)));
        appendUTF8(&out, static_cast<char32_t>(*v));
        i += digits;
        break;
      }
      default:
        FUZZ_CHECK(false && "an escape that is never written");
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = echoround::fuzz::asText(data, size);
  const std::string q = echoround::frontend::quote(text);
  FUZZ_CHECK(unquote(q) == text);
  // The printable ASCII blank and nothing else below U+0021; DEL is not printable.
  FUZZ_CHECK(isPrint(' ') && !isPrint('\t') && !isPrint(0x7f));
  return 0;
}
