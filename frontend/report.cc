#include "frontend/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "echoround/platform/sys_error.h"

namespace echoround::frontend {
namespace {

constexpr std::uint64_t kMicrosecond = 1000;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;

// |whole| in decimal, then, when |frac| is not 0, a point and |frac| as |digits| digits
// with the trailing zeros removed.
std::string decimal(std::uint64_t whole, std::uint64_t frac, int digits) {
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  std::string fracText(static_cast<std::size_t>(digits), '0');
  for (std::size_t i = fracText.size(); i-- > 0; frac /= 10) {
    fracText[i] = static_cast<char>('0' + frac % 10);
  }
  fracText.erase(fracText.find_last_not_of('0') + 1);
  return out + "." + fracText;
}

}  // namespace

int writeLine(int fd, std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  // One write normally takes the whole line. Only a write cut short (by a signal, or by a
  // full non-blocking descriptor) is continued, so that a line is never lost in part.
  const char* p = whole.data();
  std::size_t left = whole.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

bool openClosedStdStreams() {
  bool stdoutClosed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is this one, since every lower one is open by now.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
    stdoutClosed = stdoutClosed || fd == kStdout;
  }
  return stdoutClosed;
}

void StdoutLines::write(std::string_view line) {
  const int err = writeLine(kStdout, line);
  if (firstErrno_ == 0) firstErrno_ = err;
}

Error StdoutLines::failure() const {
  if (closedAtStart_) return Error("error: standard output: closed at start");
  if (firstErrno_ != 0) {
    return Error("error: standard output: " + platform::sysError("write", firstErrno_).Text());
  }
  return Error();
}

std::string durationText(std::int64_t ns) {
  if (ns == 0) return "0s";
  // The magnitude as unsigned, so that the most negative count does not overflow.
  const std::uint64_t u =
      ns < 0 ? ~static_cast<std::uint64_t>(ns) + 1 : static_cast<std::uint64_t>(ns);
  std::string text;
  if (u < kMicrosecond) {
    text = std::to_string(u) + "ns";
  } else if (u < kMillisecond) {
    // The micro sign U+00B5 in UTF-8, not the Greek letter mu.
    text = decimal(u / kMicrosecond, u % kMicrosecond, 3) + "\xc2\xb5s";
  } else if (u < kSecond) {
    text = decimal(u / kMillisecond, u % kMillisecond, 6) + "ms";
  } else {
    const std::uint64_t seconds = u / kSecond;
    const std::uint64_t minutes = seconds / 60;
    const std::uint64_t hours = minutes / 60;
    text = decimal(seconds % 60, u % kSecond, 9) + "s";
    if (minutes > 0) text = std::to_string(minutes % 60) + "m" + text;
    if (hours > 0) text = std::to_string(hours) + "h" + text;
  }
  return ns < 0 ? "-" + text : text;
}

std::string reportLine(const IPAddress& addr, Duration rtt) {
  return "IP Addr: " + addr.String() + " receive, RTT: " + durationText(rtt.count());
}

}  // namespace echoround::frontend
