// Pieces of the Prometheus text exposition format (version 0.0.4), appended to a string
// without streams or locales.
#ifndef ECHOROUND_EXPORTER_BASE_EXPOSITION_H_
#define ECHOROUND_EXPORTER_BASE_EXPOSITION_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace echoround::exporter {

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// A label value between its quotes: '\' as "\\", '"' as "\"", line feed as "\n".
void appendLabelValue(std::string& out, std::string_view value);

// A HELP text: '\' as "\\", line feed as "\n".
void appendHelpText(std::string& out, std::string_view text);

// "# HELP name help\n# TYPE name type\n".
void appendFamilyHeader(std::string& out, std::string_view name, std::string_view type,
                        std::string_view help);

// name="value" pairs joined by commas, without braces.
std::string labelPairs(const std::vector<std::pair<std::string, std::string>>& labels);

// The pairs of a labelPairs() text, their values unescaped; false (with what was read so
// far) on a text that labelPairs() does not make.
bool parseLabelPairs(std::string_view text, std::vector<std::pair<std::string, std::string>>& out);

void appendUint(std::string& out, std::uint64_t v);

// A number as Go's strconv.FormatFloat(v, 'g', -1, 64) writes it, which is what the
// usual exporters write and what Prometheus reads: the shortest digits that read back
// as |v|, with an exponent ("5e-05", "1e+06") below 1e-4 and from 1e6 on; "+Inf",
// "-Inf", "NaN".
void appendDouble(std::string& out, double v);
std::string doubleText(double v);

// A sample's value: a whole number as appendUint() writes it when |integer|, else as
// appendDouble() does.
void appendSampleValue(std::string& out, double v, bool integer);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_BASE_EXPOSITION_H_
