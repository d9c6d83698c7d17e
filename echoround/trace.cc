#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "echoround/echoround.h"
#include "echoround/pinger_internal.h"
#include "echoround/platform/clock.h"
#include "echoround/platform/mutex.h"

namespace echoround::internal {
namespace {

// The process-wide line logger on standard error: a lock of its own, one write per line.
platform::Mutex& loggerMu() {
  static platform::Mutex* mu = [] {
    tzset();  // local time for the headers, read once
    return new platform::Mutex;
  }();
  return *mu;
}

void writeAll(int fd, const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a trace line that cannot be written is lost, not reported
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void logLine(std::string_view text, std::string_view detail) {
  platform::Mutex& mu = loggerMu();
  platform::MutexLock lock(&mu);
  const time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(platform::wallNow()));
  tm local{};
  localtime_r(&secs, &local);
  char header[80];
  std::snprintf(header, sizeof header, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  try {
    std::string line(header);
    line += text;
    if (!detail.empty()) {
      line += ' ';
      line += detail;
    }
    line += '\n';
    writeAll(STDERR_FILENO, line);
  } catch (const std::bad_alloc&) {
    // A trace line that cannot be built is lost, like one that cannot be written.
  }
}

void debugln(Pinger& p, std::string_view text) {
  if (!p.Debug.load(std::memory_order_relaxed)) return;
  PingerState& s = stateOf(p);
  platform::MutexLock lock(&s.mu);
  if (p.Debug.load(std::memory_order_relaxed)) logLine(text, {});
}

void debugln(Pinger& p, std::string_view text, const Error& err) {
  if (!p.Debug.load(std::memory_order_relaxed)) return;
  PingerState& s = stateOf(p);
  platform::MutexLock lock(&s.mu);
  if (p.Debug.load(std::memory_order_relaxed)) logLine(text, err.Text());
}

}  // namespace echoround::internal
