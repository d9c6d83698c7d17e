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

namespace {

// A pair whose reads lie further apart than this (the thread was preempted between them)
// is read again, a few times at most: a torn pair would look like a step of the clock.
constexpr std::chrono::microseconds kPairSpread{5};
constexpr int kPairTries = 4;

}  // namespace

ClockPair clockNow() {
  for (int i = 1;; ++i) {
    const MonoTime before = monoNow();
    const WallTime wall = wallNow();
    const MonoTime after = monoNow();
    if (after - before <= kPairSpread || i == kPairTries) {
      return ClockPair{wall, before + (after - before) / 2};
    }
  }
}

WallReader replaceWallClockForTesting(WallReader reader) {
  return wallReader.exchange(reader);
}

}  // namespace echoround::platform
