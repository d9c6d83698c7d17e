// Report lines, the duration text of a round-trip time, and the line writer of the tool.
#ifndef ECHOROUND_FRONTEND_REPORT_H_
#define ECHOROUND_FRONTEND_REPORT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "echoround/echoround.h"

namespace echoround::frontend {

constexpr int kStdout = 1;
constexpr int kStderr = 2;

// Writes |line| and a line feed to |fd| with one write(2), unbuffered. The line is built
// whole first, so nothing is held back between lines. Returns 0 when the whole line was
// written, else the errno of the write that failed (EIO for one that took nothing). A
// write into a pipe whose reader has gone ends the process by SIGPIPE, as the default
// action does.
int writeLine(int fd, std::string_view line);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no socket
// or file opened later takes the number of a standard stream and gets its lines. Returns
// true when standard output was one of them.
bool openClosedStdStreams();

// The tool's standard output: writes each line with writeLine and keeps the first failure.
// Not thread-safe; the tool writes from its main thread only.
class StdoutLines {
 public:
  // |closedAtStart|: standard output was closed when the tool started, so no line can
  // reach the caller.
  explicit StdoutLines(bool closedAtStart) : closedAtStart_(closedAtStart) {}

  void write(std::string_view line);

  // None when every line reached standard output. Else the one line for standard error
  // that names the failure: "error: standard output: closed at start", or
  // "error: standard output: write: <reason>" for the first write that failed.
  Error failure() const;

 private:
  bool closedAtStart_;
  int firstErrno_ = 0;
};

// A signed count of nanoseconds as text: "0s"; below one second one unit ("999ns",
// "1.5µs" with the micro sign U+00B5, "12.5ms"); from one second on "2.5s", "1m0s",
// "1h30m0s". Negative counts get a leading minus sign, the most negative one included.
std::string durationText(std::int64_t ns);

// "IP Addr: <address text> receive, RTT: <duration text>", without the line feed.
std::string reportLine(const IPAddress& addr, Duration rtt);

}  // namespace echoround::frontend

#endif  // ECHOROUND_FRONTEND_REPORT_H_
