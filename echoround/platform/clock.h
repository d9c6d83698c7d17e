// The clocks of the library: the wall clock (send times, round-trip times, trace headers)
// and the monotonic clock (wait windows and read deadlines).
#ifndef ECHOROUND_PLATFORM_CLOCK_H_
#define ECHOROUND_PLATFORM_CLOCK_H_

#include <chrono>

namespace echoround::platform {

using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using MonoTime = std::chrono::steady_clock::time_point;

// The wall clock with nanosecond resolution (CLOCK_REALTIME).
WallTime wallNow();
// The monotonic clock (CLOCK_MONOTONIC).
MonoTime monoNow();

}  // namespace echoround::platform

#endif  // ECHOROUND_PLATFORM_CLOCK_H_
