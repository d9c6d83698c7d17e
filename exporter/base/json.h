// JSON string literals, for the map's data and the JSON log lines.
#ifndef ECHOROUND_EXPORTER_BASE_JSON_H_
#define ECHOROUND_EXPORTER_BASE_JSON_H_

#include <string>
#include <string_view>

namespace echoround::exporter {

// A JSON string literal, quotes included; control bytes, DEL, '<', '>' and '&' as
// \u00XX, so that the text is also safe inside a page's script.
void appendJSONString(std::string& out, std::string_view text);

// The escape "\\u00XX" of the byte |b|, as JSON and logfmt write a control byte.
void appendUnicodeEscape(std::string& out, unsigned char b);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_BASE_JSON_H_
