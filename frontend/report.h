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
// whole first, so nothing is held back between lines. The outcome is not reported: a write
// into a pipe whose reader has gone ends the process by SIGPIPE, as the default action does.
void writeLine(int fd, std::string_view line);

// A signed count of nanoseconds as text: "0s"; below one second one unit ("999ns",
// "1.5µs" with the micro sign U+00B5, "12.5ms"); from one second on "2.5s", "1m0s",
// "1h30m0s". Negative counts get a leading minus sign, the most negative one included.
std::string durationText(std::int64_t ns);

// "IP Addr: <address text> receive, RTT: <duration text>", without the line feed.
std::string reportLine(const IPAddress& addr, Duration rtt);

}  // namespace echoround::frontend

#endif  // ECHOROUND_FRONTEND_REPORT_H_
