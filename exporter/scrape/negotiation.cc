#include "exporter/scrape/negotiation.h"

#include <charconv>
#include <cstdlib>
#include <string>

#include "exporter/base/text.h"

namespace echoround::exporter {
namespace {

// A media range of an Accept header: which of the two formats it names, and its quality.
enum class Format { kNone, kText, kProtobuf };
struct Range {
  Format format = Format::kNone;
  double q = 1;
};

Range rangeOf(std::string_view text) {
  Range r;
  std::string_view type = trimBlanks(text.substr(0, text.find(';')));
  bool proto = false, delimited = false, textVersion = true;
  for (std::size_t at = text.find(';'); at != std::string_view::npos;) {
    const std::size_t next = text.find(';', at + 1);
    const std::string_view param = trimBlanks(text.substr(at + 1, next == std::string_view::npos
                                                                ? std::string_view::npos
                                                                : next - at - 1));
    at = next;
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = trimBlanks(param.substr(0, eq));
    std::string_view value = trimBlanks(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (equalsIgnoreCase(name, "q")) {
      double q = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
      r.q = ec == std::errc() && end == value.data() + value.size() && q >= 0 && q <= 1 ? q : 0;
    } else if (equalsIgnoreCase(name, "proto")) {
      proto = value == "io.prometheus.client.MetricFamily";
    } else if (equalsIgnoreCase(name, "encoding")) {
      delimited = value == "delimited";
    } else if (equalsIgnoreCase(name, "version")) {
      textVersion = value == "0.0.4";
    }
  }
  if (equalsIgnoreCase(type, "application/vnd.google.protobuf")) {
    if (proto && delimited) r.format = Format::kProtobuf;
  } else if ((equalsIgnoreCase(type, "text/plain") && textVersion) || equalsIgnoreCase(type, "text/*") ||
             type == "*/*") {
    r.format = Format::kText;
  }
  return r;
}

}  // namespace

bool acceptsProtobuf(std::string_view accept) {
  Range best;
  while (!accept.empty()) {
    const std::size_t comma = accept.find(',');
    const Range r = rangeOf(accept.substr(0, comma));
    if (r.format != Format::kNone && r.q > 0 && (best.format == Format::kNone || r.q > best.q))
      best = r;
    if (comma == std::string_view::npos) break;
    accept.remove_prefix(comma + 1);
  }
  return best.format == Format::kProtobuf;
}

bool acceptsGzip(std::string_view header) {
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const std::size_t semi = item.find(';');
    const std::string_view coding = trimBlanks(item.substr(0, semi));
    if (!equalsIgnoreCase(coding, "gzip") && !equalsIgnoreCase(coding, "x-gzip") &&
        coding != "*") {
      continue;
    }
    double q = 1;
    if (semi != std::string_view::npos) {
      std::string_view params = trimBlanks(item.substr(semi + 1));
      if (params.size() >= 2 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
        const std::string value(trimBlanks(params.substr(2)));
        char* end = nullptr;
        q = std::strtod(value.c_str(), &end);
        if (end == value.c_str()) q = 1;
      }
    }
    if (q > 0) return true;
  }
  return false;
}

}  // namespace echoround::exporter
