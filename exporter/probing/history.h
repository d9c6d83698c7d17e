// The recent /probe requests that were answered: for each its target, group, result, time
// and log, kept in a ring of a fixed number of entries, each of bounded size, so that
// a stream of probes costs at most limit x kMaxHistoryEntryBytes of memory.
#ifndef ECHOROUND_EXPORTER_PROBING_HISTORY_H_
#define ECHOROUND_EXPORTER_PROBING_HISTORY_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/base/mutex.h"

namespace echoround::exporter {

// What one entry keeps of its texts: the target and group as the client gave them, and
// the probe's log (a probe of three echoes writes some 1,000 bytes; a longer one ends
// with a line that says it was cut).
inline constexpr std::size_t kMaxHistoryTextBytes = 256;
inline constexpr std::size_t kMaxHistoryLogBytes = 4096;
inline constexpr std::size_t kMaxHistoryEntryBytes = 2 * kMaxHistoryTextBytes + kMaxHistoryLogBytes + 128;

struct HistoryEntry {
  std::uint64_t id = 0;  // from 1, in the order the probes ended
  std::chrono::system_clock::time_point at;  // when the probe ended
  std::string target;
  std::string group;  // "" when the probe named none
  bool success = false;
  double seconds = 0;  // how long the probe took
  std::string log;
};

class ProbeHistory {
 public:
  explicit ProbeHistory(std::size_t limit) : limit_(limit) {}
  // Keeps the probe, its texts cut to their bounds, in place of the oldest once the ring
  // is full; nothing with a limit of 0.
  void Add(std::string_view target, std::string_view group, bool success, double seconds,
           std::string_view log);
  std::vector<HistoryEntry> Recent() const;  // the newest first, without their logs
  std::optional<HistoryEntry> Find(std::uint64_t id) const;
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  mutable Mutex mu_;
  std::deque<HistoryEntry> entries_ GUARDED_BY(mu_);  // the oldest first
  std::uint64_t next_ GUARDED_BY(mu_) = 1;
};

// |text| cut to at most |bytes| bytes at a character's start.
std::string cutText(std::string_view text, std::size_t bytes);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_PROBING_HISTORY_H_
