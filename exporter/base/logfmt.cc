// Log lines in logfmt or JSON, each built whole and written with one write(2), and the
// readers of --log.level and --log.format.
#include "exporter/base/logfmt.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "exporter/base/json.h"

namespace echoround::exporter {
namespace {

std::atomic<LogLevel> lowestLevel{LogLevel::kInfo};
std::atomic<LogFormat> logFormat{LogFormat::kLogfmt};

const char* levelText(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarn: return "warn";
    case LogLevel::kError: return "error";
  }
  return "info";
}

bool needsQuotes(std::string_view value) {
  if (value.empty()) return true;
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b == '=' || b == '"' || b >= 0x7f) return true;
  }
  return false;
}

// "2024-05-01T12:00:00.123Z".
std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

}  // namespace

void setLogOutput(LogLevel lowest, LogFormat format) {
  lowestLevel.store(lowest);
  logFormat.store(format);
}

bool parseLogLevel(std::string_view text, LogLevel* out) {
  for (const LogLevel l : {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn, LogLevel::kError}) {
    if (text == levelText(l)) {
      *out = l;
      return true;
    }
  }
  return false;
}

bool parseLogFormat(std::string_view text, LogFormat* out) {
  if (text == "logfmt") {
    *out = LogFormat::kLogfmt;
  } else if (text == "json") {
    *out = LogFormat::kJSON;
  } else {
    return false;
  }
  return true;
}

void appendLogfmtValue(std::string& out, std::string_view value) {
  if (!needsQuotes(value)) {
    out.append(value);
    return;
  }
  out.push_back('"');
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      default:
        if (b < 0x20 || b == 0x7f) {
          appendUnicodeEscape(out, b);
        } else {
          out.push_back(c);  // UTF-8 passes through as it is.
        }
    }
  }
  out.push_back('"');
}

namespace {

// How one format writes a line: |open|, the level's text, |message|, the message, then
// per field |field|, the key, |equals|, the value, and last |close|. |key| and |value|
// append a key and a text (the message too) in the format's quoting.
struct LineSyntax {
  std::string_view open, message, field, equals, close;
  void (*key)(std::string&, std::string_view);
  void (*value)(std::string&, std::string_view);
};

void appendAsItIs(std::string& out, std::string_view text) { out.append(text); }

constexpr LineSyntax kLogfmtSyntax{"level=", " msg=", " ", "=", "\n", appendAsItIs, appendLogfmtValue};
constexpr LineSyntax kJSONSyntax{"{\"level\":\"", "\",\"msg\":", ",", ":", "}\n", appendJSONString,
                                 appendJSONString};

std::string formatLine(const LineSyntax& syntax, LogLevel level, std::string_view msg,
                       std::initializer_list<LogField> fields) {
  std::string line(syntax.open);
  line.append(levelText(level));
  line.append(syntax.message);
  syntax.value(line, msg);
  for (const LogField& f : fields) {
    line.append(syntax.field);
    syntax.key(line, f.key);
    line.append(syntax.equals);
    syntax.value(line, f.value);
  }
  line.append(syntax.close);
  return line;
}

}  // namespace

std::string logfmtLine(LogLevel level, std::string_view msg,
                       std::initializer_list<LogField> fields) {
  return formatLine(kLogfmtSyntax, level, msg, fields);
}

std::string jsonLine(LogLevel level, std::string_view msg,
                     std::initializer_list<LogField> fields) {
  return formatLine(kJSONSyntax, level, msg, fields);
}

void logMessage(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields) {
  if (level < lowestLevel.load(std::memory_order_relaxed)) return;
  const std::string line =
      logFormat.load(std::memory_order_relaxed) == LogFormat::kJSON
          ? "{\"ts\":\"" + timestamp() + "\"," + jsonLine(level, msg, fields).substr(1)
          : "ts=" + timestamp() + " " + logfmtLine(level, msg, fields);
  // One write per line; continue only when it was cut short.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace echoround::exporter
