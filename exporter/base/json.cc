// JSON string literals.
#include "exporter/base/json.h"

#include <cstdio>

namespace echoround::exporter {

void appendUnicodeEscape(std::string& out, unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", b);
  out.append(buf);
}

void appendJSONString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"') {
      out.append("\\\"");
    } else if (c == '\\') {
      out.append("\\\\");
    } else if (b < 0x20 || c == '<' || c == '>' || c == '&' || b == 0x7f) {
      appendUnicodeEscape(out, b);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace echoround::exporter
