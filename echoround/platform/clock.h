// The clocks of the library: the wall clock (send times, round-trip times, trace headers)
// and the monotonic clock (wait windows and read deadlines).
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
