// What a cycle knows of the wall clock against the monotonic clock: every offset between
// the two that the library's own reads found during the cycle (ClockLog). While there is
// one, the wall clock did not step and the kernel's wall-clock stamps, the send times in
// the requests' data and the library's reads agree with each other. After a step (NTP at
// boot, an operator, a virtual machine that resumes), the kernel's stamps are put on the
// monotonic clock with the offset that was in force when each was made, so that round
// trips, the own-reply test and the end of the window stay where they were. Made by the
// cycle driver; read and noted by the send step's writers, the receivers and the driver.
#ifndef ECHOROUND_CLOCK_LOG_H_
#define ECHOROUND_CLOCK_LOG_H_

#include <array>
#include <atomic>
#include <cstdint>

#include "echoround/platform/clock.h"
#include "echoround/platform/mutex.h"
#include "echoround/platform/thread_annotations.h"

namespace echoround::internal {

// A change of the offset between the clocks up to this much, plus what a slewing clock
// drifts (under 1000 ppm of the time since the offset was noted), is no step: it is
// within what two reads one after the other and NTP's slewing give.
inline constexpr std::int64_t kStepTolerance = 20000;  // ns
inline constexpr std::int64_t kSlewPerMillion = 1000;  // ns per ms

// Thread-safe: Now() and Note() from any thread; the offsets once noted never change.
class ClockLog {
 public:
  ClockLog() = default;
  ClockLog(const ClockLog&) = delete;  // The cycle's threads refer to it.
  ClockLog& operator=(const ClockLog&) = delete;

  // Reads both clocks and notes their offset.
  platform::ClockPair Now() EXCLUDES(mu_) {
    const platform::ClockPair now = platform::clockNow();
    Note(now);
    return now;
  }
  // Notes the offset of |now|: a new one when it differs from every offset noted so far.
  void Note(const platform::ClockPair& now) EXCLUDES(mu_);

  // True when the wall clock stepped during the cycle: the library's reads found more
  // than one offset.
  bool Stepped() const { return count_.load(std::memory_order_acquire) > 1; }

  // The monotonic time (ns) of the kernel's receive stamp |wallNs| of a datagram that the
  // library read at |readMono|, received no earlier than |lowMono|: of the offsets noted,
  // the one that puts it latest at or before the read (the kernel stamped it with the
  // offset of its moment, which the reads around it found). Without any, |readMono|.
  std::int64_t ReceiveMono(std::int64_t wallNs, std::int64_t lowMono, std::int64_t readMono) const;
  // The monotonic time (ns) of the kernel's transmit stamp |wallNs| of a request written
  // right after the library read the clocks at |writeMono|: of the offsets noted, the one
  // that puts it earliest at or after that read. Without any, |writeMono|.
  std::int64_t SendMono(std::int64_t wallNs, std::int64_t writeMono) const;

 private:
  struct Entry {
    std::int64_t offset = 0;  // wall minus monotonic, ns
    std::int64_t mono = 0;    // when it was noted
  };
  static constexpr int kMaxEntries = 16;  // more steps in one cycle are not noted

  int entries() const { return count_.load(std::memory_order_acquire); }
  static bool same(const Entry& e, std::int64_t offset, std::int64_t mono);
  // Puts the wall-clock stamp |wallNs| on the monotonic clock with each offset noted and
  // keeps, of the places from |lowest| to |highest|, the latest (|latest|) or the
  // earliest in |*mono|. False when there is none.
  bool place(std::int64_t wallNs, std::int64_t lowest, std::int64_t highest, bool latest,
             std::int64_t* mono) const;

  // Written once each, below count_, under mu_; read without it up to count_.
  std::array<Entry, kMaxEntries> entries_{};
  std::atomic<int> count_{0};
  platform::Mutex mu_;  // serializes the noting of new offsets
};

}  // namespace echoround::internal

#endif  // ECHOROUND_CLOCK_LOG_H_
