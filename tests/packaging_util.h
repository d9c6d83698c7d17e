// Small checks shared by the tests of what users get: the install, the package and the
// example program.
#ifndef ECHOROUND_TESTS_PACKAGING_UTIL_H_
#define ECHOROUND_TESTS_PACKAGING_UTIL_H_

#include <string>
#include <string_view>

#include "tests/testutil.h"

namespace echoround::testutil {

// Exit code and both streams of |r|, for a failure message.
inline std::string describe(const ProcResult& r) {
  return "exit " + std::to_string(r.exitCode) + (r.timedOut ? " (timed out)" : "") +
         "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// True when |text| starts with |prefix|; the rest goes to |rest|.
inline bool cutPrefix(std::string_view text, std::string_view prefix, std::string_view* rest) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  *rest = text.substr(prefix.size());
  return true;
}

// True for a positive duration text below one minute, as a loopback round trip gives:
// "850ns", "41.3µs", "1.5ms", "2s" (no "0s", no sign).
inline bool isPositiveDurationText(std::string_view text) {
  std::size_t i = 0;
  if (text.empty() || text[0] < '1' || text[0] > '9') return false;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
  const std::string_view unit = text.substr(i);
  return unit == "ns" || unit == "\xC2\xB5s" || unit == "ms" || unit == "s";
}

}  // namespace echoround::testutil

#endif  // ECHOROUND_TESTS_PACKAGING_UTIL_H_
