// The command-line reader on an argument vector made from the fuzz bytes: the bytes
// split at each NUL byte give argv[0], argv[1], ... Whatever it reads, the reader either
// goes on without a word, or writes a message line and the usage text (or the usage
// text alone) and asks for exit status 2.
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frontend/flags.h"
#include "fuzz/fuzz_check.h"
#include "tests/usage_text.h"

namespace {

using echoround::frontend::Options;

// Where the reader writes: a memory file, emptied before each run.
int outputFd() {
  static const int fd = memfd_create("flags_fuzz", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  return fd;
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  for (std::string_view rest = echoround::fuzz::asText(data, size); !rest.empty();) {
    args.emplace_back(echoround::fuzz::takeUntil(&rest, '\0'));
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());

  const int fd = outputFd();
  FUZZ_CHECK(ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0);
  Options opts;
  opts.count = -12345;
  opts.host = "stale";
  const std::optional<int> status = echoround::frontend::parseFlags(argc, argv.data(), &opts, fd);
  const std::string out = readAll(fd);

  if (!status) {
    FUZZ_CHECK(out.empty());
    return 0;
  }
  FUZZ_CHECK(*status == 2);
  FUZZ_CHECK(argc > 0);
  const std::string usage = echoround::testutil::usageText(args[0]);
  FUZZ_CHECK(out.size() >= usage.size());
  FUZZ_CHECK(out.compare(out.size() - usage.size(), usage.size(), usage) == 0);
  const std::string_view message(out.data(), out.size() - usage.size());
  FUZZ_CHECK(message.empty() || message.back() == '\n');
  FUZZ_CHECK(message.empty() || startsWith(message, "bad flag syntax: -") ||
             startsWith(message, "flag provided but not defined: -") ||
             startsWith(message, "flag needs an argument: -") ||
             startsWith(message, "invalid value \""));
  return 0;
}
