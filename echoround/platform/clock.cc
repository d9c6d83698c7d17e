#include "echoround/platform/clock.h"

#include <time.h>

#include <atomic>

namespace echoround::platform {
namespace {

std::atomic<WallReader> wallReader{&systemWallNow};

}  // namespace

WallTime systemWallNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return WallTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

WallTime wallNow() { return wallReader.load(std::memory_order_relaxed)(); }

MonoTime monoNow() { return std::chrono::steady_clock::now(); }

ClockPair clockNow() {
  const MonoTime mono = monoNow();
  return ClockPair{wallNow(), mono};
}

WallReader replaceWallClockForTesting(WallReader reader) {
  return wallReader.exchange(reader);
}

}  // namespace echoround::platform
