#include "exporter/native_histogram.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace echoround::exporter {

NativeLayout::NativeLayout(int schema, double zeroThresholdSeconds)
    : schema_(schema),
      zeroThreshold_(zeroThresholdSeconds),
      zeroThresholdNs_(static_cast<std::int64_t>(std::floor(zeroThresholdSeconds * 1e9))) {
  if (schema_ > 0) {
    const int n = 1 << schema_;
    for (int j = 0; j < n; ++j) fractions_.push_back(std::exp2(static_cast<double>(j) / n - 1));
  }
}

int NativeLayout::keyOf(double seconds) const {
  int exp = 0;
  const double frac = std::frexp(seconds, &exp);  // seconds = frac * 2^exp, frac in [0.5, 1)
  if (schema_ > 0) {
    const auto within = std::lower_bound(fractions_.begin(), fractions_.end(), frac) - fractions_.begin();
    return static_cast<int>(within) + (exp - 1) * static_cast<int>(fractions_.size());
  }
  // A power of two is the upper bound of the bucket below it.
  int key = frac == 0.5 ? exp - 1 : exp;
  // Buckets of 2^-schema doublings each: round up (the shift floors, also below zero).
  const int offset = (1 << -schema_) - 1;
  return (key + offset) >> -schema_;
}

struct NativeCounts::Window {
  Window(int firstKey, std::uint32_t size, Window* outgrown)
      : first(firstKey), len(size), older(outgrown), counts(new std::atomic<std::uint64_t>[size]()) {}
  const int first;
  const std::uint32_t len;
  Window* const older;
  const std::unique_ptr<std::atomic<std::uint64_t>[]> counts;
};

NativeCounts::~NativeCounts() {
  Window* w = window_.load(std::memory_order_relaxed);
  while (w != nullptr) delete std::exchange(w, w->older);
}

void NativeCounts::observe(int key) {
  Window* w = window_.load(std::memory_order_relaxed);
  if (w == nullptr || key < w->first || key >= w->first + static_cast<int>(w->len)) {
    // A new window that covers the old one and |key|, with room on the side it grew to:
    // a round trip that wanders grows it a few times, not at every new bucket.
    int first = key;
    int end = key + 1;
    if (w != nullptr) {
      const int len = static_cast<int>(w->len);
      const int slack = std::max(2, len / 2);
      first = key < w->first ? key - slack : w->first;
      end = key >= w->first + len ? key + 1 + slack : w->first + len;
    }
    auto* grown = new Window(first, static_cast<std::uint32_t>(end - first), w);
    if (w != nullptr) {
      for (std::uint32_t i = 0; i < w->len; ++i) {
        grown->counts[static_cast<std::size_t>(w->first - first) + i].store(
            w->counts[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
      }
    }
    // Release: a reader that finds the new window also finds the counts copied into it.
    window_.store(grown, std::memory_order_release);
    w = grown;
  }
  w->counts[static_cast<std::size_t>(key - w->first)].fetch_add(1, std::memory_order_relaxed);
}

void NativeCounts::read(NativeRead& out) const {
  out.zero = zero_.load(std::memory_order_relaxed);
  out.counts.clear();
  const Window* w = window_.load(std::memory_order_acquire);
  if (w == nullptr) {
    out.first = 0;
    return;
  }
  out.first = w->first;
  out.counts.reserve(w->len);
  for (std::uint32_t i = 0; i < w->len; ++i)
    out.counts.push_back(w->counts[i].load(std::memory_order_relaxed));
}

void NativeCounts::copyFrom(const NativeCounts& other) {
  NativeRead r;
  other.read(r);
  zero_.store(r.zero, std::memory_order_relaxed);
  if (r.counts.empty()) return;
  auto* w = new Window(r.first, static_cast<std::uint32_t>(r.counts.size()), nullptr);
  for (std::size_t i = 0; i < r.counts.size(); ++i) w->counts[i].store(r.counts[i], std::memory_order_relaxed);
  window_.store(w, std::memory_order_release);
}

}  // namespace echoround::exporter
