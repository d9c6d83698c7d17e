#include "echoround/echo_numbers.h"

#include "echoround/platform/mutex.h"
#include "echoround/platform/thread_annotations.h"

namespace echoround::internal {
namespace {

// The process-wide generator of echo identifiers and sequence numbers, with its own lock
// (which nests inside a Pinger's mu).
struct EchoNumberSource {
  platform::Mutex mu;
  std::mt19937_64 engine GUARDED_BY(mu);
};

EchoNumberSource& echoNumbers() {
  static EchoNumberSource* source = new EchoNumberSource;  // lives for the whole process
  return *source;
}

}  // namespace

void seedEchoNumbers(std::int64_t seed) {
  EchoNumberSource& s = echoNumbers();
  platform::MutexLock lock(&s.mu);
  s.engine.seed(static_cast<std::uint64_t>(seed));
}

std::int64_t drawEchoNumber() {
  EchoNumberSource& s = echoNumbers();
  platform::MutexLock lock(&s.mu);
  return drawEchoNumberFrom(s.engine);
}

}  // namespace echoround::internal
