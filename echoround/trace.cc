#include "echoround/trace.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <new>
#include <string>

#include "echoround/echoround.h"
#include "echoround/pinger_internal.h"
#include "echoround/platform/clock.h"
#include "echoround/platform/mutex.h"

namespace echoround::internal {
namespace {

// The text of every trace point, in the order of Trace. These texts and the line that
// logLine() builds of them are a fixed output format that users' scripts read: keep
// them exactly.
constexpr std::string_view kTraceTexts[] = {
    "Run(): Start",
    "Run(): call recvICMP()",
    "Run(): call sendICMP()",
    "Run(): <-recv",
    "Run(): <-recvCtx.done",
    "Run(): close(recvCtx.stop)",
    "Run(): wait recvICMP()",
    "Run(): close(p.ctx.done)",
    "Run(): End",
    "sendICMP(): Start",
    "sendICMP(): Invoke goroutine",
    "sendICMP(): WriteTo End",
    "sendICMP(): End",
    "recvICMP(): Start",
    "recvICMP(): <-ctx.stop",
    "recvICMP(): ReadFrom Start",
    "recvICMP(): ReadFrom End",
    "recvICMP(): Read Timeout",
    "recvICMP(): OpError happen",
    "recvICMP(): close(ctx.done)",
    "recvICMP(): p.recv <- packet",
    "recvICMP(): wg.Done()",
};
static_assert(std::size(kTraceTexts) == static_cast<std::size_t>(Trace::kRecvLeave) + 1,
              "a text for every trace point");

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

std::string_view traceText(Trace point) { return kTraceTexts[static_cast<std::size_t>(point)]; }

void debugln(Pinger& p, Trace point) {
  if (!p.Debug.load(std::memory_order_relaxed)) return;
  PingerState& s = stateOf(p);
  platform::MutexLock lock(&s.mu);
  if (p.Debug.load(std::memory_order_relaxed)) logLine(traceText(point), {});
}

void debugln(Pinger& p, Trace point, const Error& err) {
  if (!p.Debug.load(std::memory_order_relaxed)) return;
  PingerState& s = stateOf(p);
  platform::MutexLock lock(&s.mu);
  if (p.Debug.load(std::memory_order_relaxed)) logLine(traceText(point), err.Text());
}

}  // namespace echoround::internal
