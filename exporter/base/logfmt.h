// Log lines on standard error, in logfmt ("ts=... level=info msg=\"...\" key=value ...")
// or as JSON objects ({"ts":"...","level":"info","msg":"...","key":"value"}). Each line
// is built whole and written with one write(2); any thread may log.
#ifndef ECHOROUND_EXPORTER_BASE_LOGFMT_H_
#define ECHOROUND_EXPORTER_BASE_LOGFMT_H_

#include <initializer_list>
#include <string>
#include <string_view>

namespace echoround::exporter {

enum class LogLevel { kDebug, kInfo, kWarn, kError };
enum class LogFormat { kLogfmt, kJSON };

// The lowest level written and the format; info and logfmt until set. Set it before
// other threads log.
void setLogOutput(LogLevel lowest, LogFormat format);

// "debug", "info", "warn", "error" and "logfmt", "json"; false for another text.
bool parseLogLevel(std::string_view text, LogLevel* out);
bool parseLogFormat(std::string_view text, LogFormat* out);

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

// The same as a JSON object: {"level":"...","msg":"...","k":"v"...}\n.
std::string jsonLine(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields);

// Writes one line, with the UTC time in milliseconds first ("ts"), to standard error,
// unless |level| is below the lowest one set.
void logMessage(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields = {});

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_BASE_LOGFMT_H_
