// Waiting in a test for what other threads bring about, bounded.
#ifndef ECHOROUND_EXPORTER_TESTS_WAIT_FOR_H_
#define ECHOROUND_EXPORTER_TESTS_WAIT_FOR_H_

#include <chrono>
#include <thread>

namespace echoround::exporter {

// Polls |done| every 5 ms until it is true (true) or 10 s have passed (false).
template <typename Done>
bool waitFor(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_TESTS_WAIT_FOR_H_
