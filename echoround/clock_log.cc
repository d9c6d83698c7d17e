#include "echoround/clock_log.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace echoround::internal {
namespace {

// Reads one after the other, and the kernel's stamps against them, are this far apart at
// most.
constexpr std::int64_t kReadSkew = 5000;  // ns

std::int64_t offsetOf(const platform::ClockPair& now) {
  return now.wall.time_since_epoch().count() - platform::monoNs(now.mono);
}

}  // namespace

bool ClockLog::same(const Entry& e, std::int64_t offset, std::int64_t mono) {
  const std::int64_t since = std::llabs(mono - e.mono);
  return std::llabs(offset - e.offset) <= kStepTolerance + since / 1000000 * kSlewPerMillion;
}

void ClockLog::Note(const platform::ClockPair& now) {
  const std::int64_t offset = offsetOf(now);
  const std::int64_t mono = platform::monoNs(now.mono);
  auto known = [&](int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (same(entries_[static_cast<std::size_t>(i)], offset, mono)) return true;
    }
    return false;
  };
  const int n = entries();
  if (n == kMaxEntries || (n > 0 && known(n))) return;
  platform::MutexLock lock(&mu_);
  const int m = entries();
  if (m == kMaxEntries || known(m)) return;
  entries_[static_cast<std::size_t>(m)] = Entry{offset, mono};
  count_.store(m + 1, std::memory_order_release);
}

bool ClockLog::place(std::int64_t wallNs, std::int64_t lowest, std::int64_t highest, bool latest,
                     std::int64_t* mono) const {
  bool found = false;
  for (int i = 0, n = entries(); i < n; ++i) {
    std::int64_t at;
    if (__builtin_sub_overflow(wallNs, entries_[static_cast<std::size_t>(i)].offset, &at)) continue;
    if (at < lowest || at > highest) continue;
    if (!found || (latest ? at > *mono : at < *mono)) *mono = at;
    found = true;
  }
  return found;
}

std::int64_t ClockLog::ReceiveMono(std::int64_t wallNs, std::int64_t lowMono,
                                   std::int64_t readMono) const {
  const std::int64_t lowest = lowMono > INT64_MIN + kReadSkew ? lowMono - kReadSkew : INT64_MIN;
  std::int64_t at = 0;
  return place(wallNs, lowest, readMono + kReadSkew, true, &at) ? std::min(at, readMono) : readMono;
}

std::int64_t ClockLog::SendMono(std::int64_t wallNs, std::int64_t writeMono) const {
  const std::int64_t lowest = writeMono > INT64_MIN + kReadSkew ? writeMono - kReadSkew : INT64_MIN;
  std::int64_t at = 0;
  return place(wallNs, lowest, INT64_MAX, false, &at) ? std::max(at, writeMono) : writeMono;
}

}  // namespace echoround::internal
