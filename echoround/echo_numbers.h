// The echo identifiers and sequence numbers of requests: drawn uniformly from the
// process-wide generator, which NewPinger() seeds and the send step draws from (its lock
// nests inside a Pinger's mu); and the per-cycle secret with the keyed hash that makes
// each target's sequence number its own.
#ifndef ECHOROUND_ECHO_NUMBERS_H_
#define ECHOROUND_ECHO_NUMBERS_H_

#include <array>
#include <cstdint>
#include <random>
#include <span>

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
// Draws two, one after the other, as two drawEchoNumber() calls with nothing between.
void drawEchoNumbers(std::int64_t* first, std::int64_t* second);

// A secret of 128 bits, never sent: a Pinger's own, from the system's random source, and
// each cycle's, taken anew from it by every send step, so that no host can tell one
// target's sequence number from another's.
using CycleSecret = std::array<std::uint64_t, 2>;
CycleSecret drawCycleSecret();

// SipHash-2-4 of |data| under |key|: a keyed hash that nobody without the key can
// predict, even having seen the hashes of other data.
std::uint64_t sipHash24(const CycleSecret& key, std::span<const std::uint8_t> data);

// The secret of cycle number |cycle| of a Pinger whose own secret |key| was drawn once
// (drawCycleSecret): as unpredictable as a drawn one to whoever does not know |key|, and
// another for every cycle, without a call to the system's random source per cycle.
CycleSecret cycleSecretOf(const CycleSecret& key, std::uint64_t cycle);

}  // namespace echoround::internal

#endif  // ECHOROUND_ECHO_NUMBERS_H_
