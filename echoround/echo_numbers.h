// The echo identifiers and sequence numbers of requests: drawn uniformly from the
// process-wide generator, which NewPinger() seeds and the send step draws from. Its lock
// nests inside a Pinger's mu.
#ifndef ECHOROUND_ECHO_NUMBERS_H_
#define ECHOROUND_ECHO_NUMBERS_H_

#include <cstdint>
#include <random>

namespace echoround::internal {

// Echo identifiers and sequence numbers are drawn uniformly from 0 to kEchoNumbers - 1.
inline constexpr std::int64_t kEchoNumbers = 65535;

// Draws an echo identifier or sequence number from |engine|.
template <class Engine>
std::int64_t drawEchoNumberFrom(Engine& engine) {
  return std::uniform_int_distribution<std::int64_t>(0, kEchoNumbers - 1)(engine);
}

// Seeds the process-wide generator (every NewPinger() does, with the wall clock).
void seedEchoNumbers(std::int64_t seed);
// Draws from the process-wide generator.
std::int64_t drawEchoNumber();

}  // namespace echoround::internal

#endif  // ECHOROUND_ECHO_NUMBERS_H_
