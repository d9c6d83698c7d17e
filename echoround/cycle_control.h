// Whether a Pinger's cycle runs and whether Stop() asked it to end (CycleControl), the
// one-shot signals and the contexts of a cycle. CycleControl belongs to the Pinger's
// state and is the only part of it that Stop() touches; contexts are made by Run() (the
// pinger context) and by the cycle driver (the receive context).
#ifndef ECHOROUND_CYCLE_CONTROL_H_
#define ECHOROUND_CYCLE_CONTROL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "echoround/echoround.h"
#include "echoround/platform/event_count.h"
#include "echoround/platform/icmp_socket.h"

namespace echoround::internal {

// Whether a cycle runs and whether Stop() asked it to end, in one word, and the wake-up
// of the cycle's driver. Stop() only touches these atomics, so it takes no lock and may
// be called from any thread at any time while the Pinger exists.
class CycleControl {
 public:
  // At the start of Run(): false when another cycle runs.
  bool Begin() {
    std::uint32_t idle = 0;
    return word_.compare_exchange_strong(idle, kRunning, std::memory_order_acq_rel);
  }
  // At the end of Run(): a Stop() that comes later does nothing to the next cycle.
  void End() { word_.store(0, std::memory_order_release); }
  // Marks the running cycle stopped and wakes its driver, also where it waits in a read
  // of its socket (see SetReader); nothing when no cycle runs.
  void Stop() {
    std::uint32_t w = word_.load(std::memory_order_acquire);
    while (w & kRunning) {
      if (word_.compare_exchange_weak(w, w | kStopped, std::memory_order_acq_rel)) {
        wake_.Notify();
        inStop_.fetch_add(1, std::memory_order_seq_cst);
        if (platform::ICMPSocket* reader = reader_.load(std::memory_order_seq_cst)) reader->Unblock();
        inStop_.fetch_sub(1, std::memory_order_seq_cst);
        return;
      }
    }
  }
  // The socket that the driver itself reads while it waits, or null: Stop() ends its read
  // (the socket's Unblock() must be async-signal-safe). Clearing it returns once no
  // Stop() may still use the socket, so that it can be closed.
  void SetReader(platform::ICMPSocket* reader) {
    reader_.store(reader, std::memory_order_seq_cst);
    if (reader != nullptr) return;
    while (inStop_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }
  bool Stopped() const { return (word_.load(std::memory_order_acquire) & kStopped) != 0; }
  // The driver sleeps on this while it waits for packets.
  platform::EventCount& Wake() { return wake_; }

 private:
  static constexpr std::uint32_t kRunning = 1;
  static constexpr std::uint32_t kStopped = 2;
  std::atomic<std::uint32_t> word_{0};
  platform::EventCount wake_;
  std::atomic<platform::ICMPSocket*> reader_{nullptr};
  std::atomic<int> inStop_{0};  // Stop() calls that may be waking reader_
};

// A one-shot broadcast: raised at most once, never lowered. Threads that wait for one
// wait through the PacketQueue that watches it (see PacketQueue::Wake).
class Signal {
 public:
  // True for the call that raised it.
  bool Raise() { return !raised_.exchange(true, std::memory_order_acq_rel); }
  bool Raised() const { return raised_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> raised_{false};
};

// The receive context of a cycle uses both signals: the driver raises stop to send its
// receivers away, a receiver whose read failed raises done. The pinger context's stop is
// never raised and its done is waited for by nobody: they are there so that the names the
// trace lines print ("Run(): close(p.ctx.done)") stand for what they always did.
struct context {
  Signal stop;  // tells the tasks that watch this context to leave
  Signal done;  // the work this context stands for has ended
  Error err;    // the error that ended it; written and read only under the Pinger's mu
};

inline std::shared_ptr<context> newContext() { return std::make_shared<context>(); }

}  // namespace echoround::internal

#endif  // ECHOROUND_CYCLE_CONTROL_H_
