// The clocks of the library: the wall clock (send times, round-trip times, trace headers)
// and the monotonic clock (wait windows, read deadlines, and the round trips of a cycle
// in which the wall clock stepped). Every read of the wall clock goes through here, so
// that tests can step it for the library alone.
#ifndef ECHOROUND_PLATFORM_CLOCK_H_
#define ECHOROUND_PLATFORM_CLOCK_H_

#include <chrono>
#include <cstdint>

namespace echoround::platform {

using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using MonoTime = std::chrono::steady_clock::time_point;

// The wall clock with nanosecond resolution (CLOCK_REALTIME).
WallTime wallNow();
// The monotonic clock (CLOCK_MONOTONIC).
MonoTime monoNow();

// Both clocks, read at one moment: the wall clock between two reads of the monotonic
// clock, read again when the thread was preempted between them.
struct ClockPair {
  WallTime wall;
  MonoTime mono;
};
ClockPair clockNow();

// Nanoseconds of a monotonic time, the unit in which cycles keep them.
inline std::int64_t monoNs(MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Replaces the library's reads of the wall clock for the whole process (the kernel's own
// stamps stay as they are) and gives the reader it replaced. Only for tests, and only
// while no cycle runs; the reader may be called from any thread.
using WallReader = WallTime (*)();
WallReader replaceWallClockForTesting(WallReader reader);
// The system's wall clock, for a test's reader to build on.
WallTime systemWallNow();

// |t| + |d|, held at MonoTime::max() (and min()) instead of overflowing: a window of
// Duration::max() never ends by itself.
inline MonoTime monoAfter(MonoTime t, std::chrono::nanoseconds d) {
  const auto base = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  std::int64_t sum;
  if (__builtin_add_overflow(base.count(), d.count(), &sum)) {
    return d.count() > 0 ? MonoTime::max() : MonoTime::min();
  }
  return MonoTime(std::chrono::duration_cast<MonoTime::duration>(std::chrono::nanoseconds(sum)));
}

}  // namespace echoround::platform

#endif  // ECHOROUND_PLATFORM_CLOCK_H_
