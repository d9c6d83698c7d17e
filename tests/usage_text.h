// The usage text that the tool writes for -h and after a command-line message, as the
// tests and fuzz targets expect it. Written out here rather than built from the option
// table, so that a change of the table or of the entry layout shows.
#ifndef ECHOROUND_TESTS_USAGE_TEXT_H_
#define ECHOROUND_TESTS_USAGE_TEXT_H_

#include <string>
#include <vector>

namespace echoround::testutil {

// The usage text as its three writes: the heading with the invocation name |program|,
// then one entry (two lines) per option.
inline std::vector<std::string> usageWrites(const std::string& program) {
  return {
      "Usage of " + program + ":\n",
      "  -c int\n    \tNumber of times to wait for the  (default 3)\n",
      "  -host string\n    \tHostname to ping (default \"example.com\")\n",
  };
}

// The usage text in one piece.
inline std::string usageText(const std::string& program) {
  std::string text;
  for (const std::string& w : usageWrites(program)) text += w;
  return text;
}

}  // namespace echoround::testutil

#endif  // ECHOROUND_TESTS_USAGE_TEXT_H_
