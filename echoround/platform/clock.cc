/*
 * Reads the system's realtime and monotonic clocks as chrono time points; neither call keeps any
 * state.
 */
#include "echoround/platform/clock.h"

#include <time.h>

namespace echoround::platform {

WallTime wallNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return WallTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

MonoTime monoNow() { return std::chrono::steady_clock::now(); }

}  // namespace echoround::platform
