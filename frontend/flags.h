// The command line of the tool: its options, the usage text and the option errors.
#ifndef ECHOROUND_FRONTEND_FLAGS_H_
#define ECHOROUND_FRONTEND_FLAGS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "echoround/echoround.h"
#include "frontend/report.h"

namespace echoround::frontend {

constexpr std::string_view kDefaultHost = "example.com";
constexpr std::int64_t kDefaultCount = 3;

// The values read from the command line.
struct Options {
  std::string host{kDefaultHost};  // -host: the name or address literal to ping.
  std::int64_t count = kDefaultCount;  // -c: the number of ping cycles; 0 or less runs none.
};

// Reads |text| as a signed 64-bit integer: an optional sign, then "0x" or "0X" and one or
// more hex digits, or a 0 and octal digits (a lone 0 is zero), or decimal digits. Nothing
// else is allowed. On failure |*out| is unchanged and the error reads
// `parse int64: parsing "<text>": invalid syntax` (or `: value out of range` for a
// well-formed number outside the int64 range).
Error parseInt64(std::string_view text, std::int64_t* out);

// Reads the options -host and -c from argv[1..argc-1] into |opts| (which first gets the
// defaults). Returns nothing when the run should go on. Returns the exit status 2 when it
// should end: on -h or -help after writing the usage text, on a wrong command line after
// writing the message line and the usage text, both to |errFd|. Reading stops at "--" or
// at the first argument that is not an option; the rest is ignored. argv[0] is shown as
// typed in the usage heading.
std::optional<int> parseFlags(int argc, char** argv, Options* opts, int errFd = kStderr);

}  // namespace echoround::frontend

#endif  // ECHOROUND_FRONTEND_FLAGS_H_
