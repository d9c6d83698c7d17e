// Log lines in logfmt on standard error: "ts=... level=info msg=\"...\" key=value ...".
// Each line is built whole and written with one write(2); any thread may log.
#ifndef ECHOROUND_EXPORTER_LOGFMT_H_
#define ECHOROUND_EXPORTER_LOGFMT_H_

#include <initializer_list>
#include <string>
#include <string_view>

namespace echoround::exporter {

enum class LogLevel { kDebug, kInfo, kWarn, kError };

struct LogField {
  std::string_view key;
  std::string value;
};

// Appends |value| to |out| as a logfmt value: as it is when it is not empty and holds
// no blank, '=', '"', control or non-ASCII byte; otherwise in double quotes with '"' and
// '\' escaped and control bytes as \n, \t, \r or \u00XX.
void appendLogfmtValue(std::string& out, std::string_view value);

// The whole line without its time stamp: "level=... msg=... k=v...\n".
std::string logfmtLine(LogLevel level, std::string_view msg,
                       std::initializer_list<LogField> fields);

// Writes one line, with "ts=<UTC time, milliseconds>" first, to standard error.
void logMessage(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields = {});

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_LOGFMT_H_
