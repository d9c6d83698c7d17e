#include "exporter/native_histogram.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <utility>

#include "exporter/mutex.h"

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

// A window: its header, then |len| counts of the keys from |first| on, in one block.
struct NativeCounts::Window {
  int first = 0;
  std::uint32_t len = 0;
  std::atomic<std::uint64_t> zero{0};
  std::atomic<std::uint64_t>* counts() { return reinterpret_cast<std::atomic<std::uint64_t>*>(this + 1); }
  const std::atomic<std::uint64_t>* counts() const {
    return reinterpret_cast<const std::atomic<std::uint64_t>*>(this + 1);
  }

  static Window* Make(int firstKey, std::uint32_t size) {
    static_assert(sizeof(Window) % alignof(std::atomic<std::uint64_t>) == 0);
    void* block = ::operator new(sizeof(Window) + size * sizeof(std::atomic<std::uint64_t>));
    auto* w = new (block) Window;
    w->first = firstKey;
    w->len = size;
    for (std::uint32_t i = 0; i < size; ++i) new (w->counts() + i) std::atomic<std::uint64_t>(0);
    return w;
  }
  static void Free(Window* w) {
    if (w == nullptr) return;
    w->~Window();  // the counts are trivially destructible
    ::operator delete(w);
  }
};

namespace {

// Readers that hold a guard, and the windows outgrown since the last reclaim.
std::atomic<std::uint64_t> guardedReaders{0};
Mutex retiredMu;
std::vector<void*>* retired GUARDED_BY(retiredMu) = new std::vector<void*>;  // lives for the process

}  // namespace

NativeReadGuard::NativeReadGuard() { guardedReaders.fetch_add(1, std::memory_order_seq_cst); }
NativeReadGuard::~NativeReadGuard() { guardedReaders.fetch_sub(1, std::memory_order_seq_cst); }

NativeCounts::~NativeCounts() { Window::Free(window_.load(std::memory_order_relaxed)); }

NativeCounts::Window* NativeCounts::grow(int key, bool zeroOnly) {
  Window* w = window_.load(std::memory_order_relaxed);
  int first = key;
  int end = key + 1;
  if (zeroOnly) {
    first = end = 0;
  } else if (w != nullptr && w->len > 0) {
    // A new window that covers the old one and |key|, with room on the side it grew to:
    // a round trip that wanders grows it a few times, not at every new bucket.
    const int len = static_cast<int>(w->len);
    const int slack = std::max(2, len / 2);
    first = key < w->first ? key - slack : w->first;
    end = key >= w->first + len ? key + 1 + slack : w->first + len;
  }
  Window* grown = Window::Make(first, static_cast<std::uint32_t>(end - first));
  if (w != nullptr) {
    grown->zero.store(w->zero.load(std::memory_order_relaxed), std::memory_order_relaxed);
    for (std::uint32_t i = 0; i < w->len; ++i) {
      grown->counts()[static_cast<std::size_t>(w->first - first) + i].store(
          w->counts()[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
  }
  // A reader that finds the new window also finds the counts copied into it; one that
  // still reads the old window holds a guard, which keeps it from being freed (the
  // order of this store, the guards and reclaimNativeWindows()'s check is sequential).
  window_.store(grown, std::memory_order_seq_cst);
  if (w != nullptr) {
    MutexLock lock(&retiredMu);
    retired->push_back(w);
  }
  return grown;
}

void NativeCounts::observeZero() {
  Window* w = window_.load(std::memory_order_relaxed);
  if (w == nullptr) w = grow(0, true);
  w->zero.fetch_add(1, std::memory_order_relaxed);
}

void NativeCounts::observe(int key) {
  Window* w = window_.load(std::memory_order_relaxed);
  if (w == nullptr || w->len == 0 || key < w->first || key >= w->first + static_cast<int>(w->len))
    w = grow(key, false);
  w->counts()[static_cast<std::size_t>(key - w->first)].fetch_add(1, std::memory_order_relaxed);
}

void NativeCounts::read(NativeRead& out) const {
  out.counts.clear();
  const Window* w = window_.load(std::memory_order_seq_cst);
  if (w == nullptr) {
    out.zero = 0;
    out.first = 0;
    return;
  }
  out.zero = w->zero.load(std::memory_order_relaxed);
  out.first = w->first;
  out.counts.reserve(w->len);
  for (std::uint32_t i = 0; i < w->len; ++i) out.counts.push_back(w->counts()[i].load(std::memory_order_relaxed));
}

void NativeCounts::copyFrom(const NativeCounts& other) {
  const Window* from = other.window_.load(std::memory_order_acquire);
  if (from == nullptr) return;
  Window* w = Window::Make(from->first, from->len);
  w->zero.store(from->zero.load(std::memory_order_relaxed), std::memory_order_relaxed);
  for (std::uint32_t i = 0; i < from->len; ++i)
    w->counts()[i].store(from->counts()[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
  Window::Free(window_.exchange(w, std::memory_order_seq_cst));
}

void reclaimNativeWindows() {
  std::vector<void*> doomed;
  {
    MutexLock lock(&retiredMu);
    // A reader that took its guard after this check loads the windows that replaced
    // these: they were stored before they were retired here.
    if (retired->empty() || guardedReaders.load(std::memory_order_seq_cst) != 0) return;
    doomed.swap(*retired);
  }
  for (void* w : doomed) NativeCounts::Window::Free(static_cast<NativeCounts::Window*>(w));
}

}  // namespace echoround::exporter
