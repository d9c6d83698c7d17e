// A wake-up word for one waiting thread: the waiter takes a ticket, looks at its
// condition, and sleeps only when nothing was notified since it took the ticket.
// Notify() is an atomic add and a futex wake: it takes no lock and is async-signal-safe,
// so it may be called from any thread, even from a signal handler.
#ifndef ECHOROUND_PLATFORM_EVENT_COUNT_H_
#define ECHOROUND_PLATFORM_EVENT_COUNT_H_

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

#include "echoround/platform/clock.h"

namespace echoround::platform {

class EventCount {
 public:
  EventCount() = default;
  EventCount(const EventCount&) = delete;  // Waiters sleep on this very word.
  EventCount& operator=(const EventCount&) = delete;

  // The ticket for Wait(); take it before looking at the condition.
  std::uint32_t Prepare() const { return word_.load(std::memory_order_seq_cst); }

  // Sleeps until a Notify() after Prepare() gave |ticket|, or until |deadline| passes
  // (MonoTime::max(): no deadline). May also return early; callers look again.
  void Wait(std::uint32_t ticket, MonoTime deadline) {
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    if (word_.load(std::memory_order_seq_cst) == ticket) {
      timespec ts{};
      const timespec* timeout = nullptr;
      if (deadline != MonoTime::max()) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            deadline.time_since_epoch()).count();
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
        timeout = &ts;
      }
      // An absolute CLOCK_MONOTONIC deadline: the clock of MonoTime.
      syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAIT_BITSET_PRIVATE,
              ticket, timeout, nullptr, FUTEX_BITSET_MATCH_ANY);
    }
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
  }

  // Wakes the waiter, or makes its next Wait() with an older ticket return at once.
  void Notify() {
    word_.fetch_add(1, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) > 0) {
      syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAKE_PRIVATE,
              std::numeric_limits<int>::max(), nullptr, nullptr, 0);
    }
  }

 private:
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                std::atomic<std::uint32_t>::is_always_lock_free);
  std::atomic<std::uint32_t> word_{0};
  std::atomic<std::uint32_t> waiters_{0};
};

}  // namespace echoround::platform

#endif  // ECHOROUND_PLATFORM_EVENT_COUNT_H_
