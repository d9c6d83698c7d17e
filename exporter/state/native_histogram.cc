// Native histograms: a schema's bucket keys, and the counts' window that one writer
// grows while readers hold guards.
#include "exporter/state/native_histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "exporter/base/mutex.h"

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

namespace {

// frexp(): |v| = frac * 2^exp with frac in [0.5, 1), from the bits of a positive normal
// value (every round trip above the zero threshold) without the library call.
double splitExponent(double v, int* exp) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased == 0 || biased == 0x7ff || (bits >> 63) != 0) return std::frexp(v, exp);
  *exp = biased - 1022;
  return std::bit_cast<double>((bits & ~(std::uint64_t{0x7ff} << 52)) | (std::uint64_t{1022} << 52));
}

}  // namespace

int NativeLayout::keyOf(double seconds) const {
  int exp = 0;
  const double frac = splitExponent(seconds, &exp);  // seconds = frac * 2^exp, frac in [0.5, 1)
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

namespace {

// A header |H| and, after it, |slots| counts of type |Count| from zero, in one block.
template <class H, class Count>
H* newCountBlock(std::size_t slots) {
  static_assert(sizeof(H) % alignof(Count) == 0);
  void* at = ::operator new(sizeof(H) + slots * sizeof(Count));
  auto* h = new (at) H;
  auto* counts = reinterpret_cast<Count*>(h + 1);
  for (std::size_t i = 0; i < slots; ++i) new (counts + i) Count(0);
  return h;
}

template <class H>
void freeCountBlock(H* h) {
  static_assert(std::is_trivially_destructible_v<H>);
  if (h == nullptr) return;
  h->~H();  // the counts are trivially destructible
  ::operator delete(h);
}

}  // namespace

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
    auto* w = newCountBlock<Window, std::atomic<std::uint64_t>>(size);
    w->first = firstKey;
    w->len = size;
    return w;
  }
  static void Free(Window* w) { freeCountBlock(w); }
};

namespace {

// Readers that hold a guard, and the windows outgrown since the last reclaim.
std::atomic<std::uint64_t> guardedReaders{0};
Mutex retiredMu;
std::vector<void*>* retired GUARDED_BY(retiredMu) = new std::vector<void*>;  // lives for the process
// Whether |retired| may hold any: set with them, cleared with the lock held when they are
// freed, so that the writers' reclaim after each cycle takes no lock while none are.
std::atomic<bool> anyRetired{false};

// The keys [|first|, |end|) of a run [|from|, |from| + |len|) grown to hold |key|, with
// room on the side it grew to: a round trip that wanders grows it a few times, not at
// every new bucket.
void widenKeys(int from, int len, int key, int* first, int* end) {
  const int slack = std::max(2, len / 2);
  *first = key < from ? key - slack : from;
  *end = key >= from + len ? key + 1 + slack : from + len;
}

// Makes |grown|, which holds |old|'s counts, the block |current| points to, and retires
// |old| (none: nullptr). A reader that finds the new block also finds the counts copied
// into it; one that still reads the old block holds a guard, which keeps it from being
// freed (the order of this store, the guards and reclaimNativeWindows()'s check is
// sequential).
template <class B>
void replaceGrown(std::atomic<B*>& current, B* grown, B* old) {
  current.store(grown, std::memory_order_seq_cst);
  if (old == nullptr) return;
  MutexLock lock(&retiredMu);
  retired->push_back(old);
  anyRetired.store(true, std::memory_order_relaxed);
}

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
    widenKeys(w->first, static_cast<int>(w->len), key, &first, &end);
  }
  Window* grown = Window::Make(first, static_cast<std::uint32_t>(end - first));
  if (w != nullptr) {
    grown->zero.store(w->zero.load(std::memory_order_relaxed), std::memory_order_relaxed);
    for (std::uint32_t i = 0; i < w->len; ++i) {
      grown->counts()[static_cast<std::size_t>(w->first - first) + i].store(
          w->counts()[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
  }
  replaceGrown(window_, grown, w);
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
  out.clear();
  const Window* w = window_.load(std::memory_order_seq_cst);
  if (w == nullptr) return;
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

struct TargetRoundTrips::Block {
  std::atomic<std::uint64_t> sumNs{0};
  int nativeFirst = 0;
  std::uint32_t nativeLen = 0;
  std::uint32_t classicFirst = 0;
  std::uint32_t classicLen : 31;  // as many as a configuration's bounds, and one more
  std::uint32_t wide : 1;
  // Then the counts, 32 or 64 bits each (|wide|): the zero bucket's, the classic
  // buckets' from classicFirst, the native keys' from nativeFirst.
  std::size_t slots() const { return 1 + std::size_t{classicLen} + nativeLen; }
  std::size_t classicSlot(std::uint32_t bucket) const { return 1 + (bucket - classicFirst); }
  std::size_t nativeSlot(int key) const {
    return 1 + std::size_t{classicLen} + static_cast<std::size_t>(key - nativeFirst);
  }
  bool hasClassic(std::uint32_t b) const { return b >= classicFirst && b - classicFirst < classicLen; }
  bool hasNative(int key) const {
    return nativeLen > 0 && key >= nativeFirst && key - nativeFirst < static_cast<std::int64_t>(nativeLen);
  }
  std::atomic<std::uint32_t>* narrow() { return reinterpret_cast<std::atomic<std::uint32_t>*>(this + 1); }
  std::atomic<std::uint64_t>* wideCounts() { return reinterpret_cast<std::atomic<std::uint64_t>*>(this + 1); }
  const std::atomic<std::uint32_t>* narrow() const {
    return reinterpret_cast<const std::atomic<std::uint32_t>*>(this + 1);
  }
  const std::atomic<std::uint64_t>* wideCounts() const {
    return reinterpret_cast<const std::atomic<std::uint64_t>*>(this + 1);
  }
  std::uint64_t get(std::size_t slot) const {
    return wide ? wideCounts()[slot].load(std::memory_order_relaxed) : narrow()[slot].load(std::memory_order_relaxed);
  }
  void set(std::size_t slot, std::uint64_t v) {
    if (wide) {
      wideCounts()[slot].store(v, std::memory_order_relaxed);
    } else {
      narrow()[slot].store(static_cast<std::uint32_t>(v), std::memory_order_relaxed);
    }
  }
  void add(std::size_t slot) {
    if (wide) {
      wideCounts()[slot].fetch_add(1, std::memory_order_relaxed);
    } else {
      narrow()[slot].fetch_add(1, std::memory_order_relaxed);
    }
  }

  Block() : classicLen(0), wide(0) {}

  static Block* Make(std::uint32_t classicFirst, std::uint32_t classicLen, int nativeFirst,
                     std::uint32_t nativeLen, bool isWide) {
    static_assert(sizeof(Block) == 24 && sizeof(Block) % alignof(std::atomic<std::uint64_t>) == 0);
    const std::size_t slots = 1 + std::size_t{classicLen} + nativeLen;
    auto* b = isWide ? newCountBlock<Block, std::atomic<std::uint64_t>>(slots)
                     : newCountBlock<Block, std::atomic<std::uint32_t>>(slots);
    b->classicFirst = classicFirst;
    b->classicLen = classicLen & 0x7fffffffu;
    b->nativeFirst = nativeFirst;
    b->nativeLen = nativeLen;
    b->wide = isWide ? 1u : 0u;
    return b;
  }
  static void Free(Block* b) { freeCountBlock(b); }
};

TargetRoundTrips::~TargetRoundTrips() { Block::Free(block_.load(std::memory_order_relaxed)); }

TargetRoundTrips::Block* TargetRoundTrips::grow(std::uint32_t bucket, bool zero, int key, bool wide) {
  Block* old = block_.load(std::memory_order_relaxed);
  std::uint32_t classicFirst = bucket;
  std::uint32_t classicEnd = bucket + 1;
  int nativeFirst = key;
  int nativeEnd = zero ? key : key + 1;
  if (old != nullptr) {
    classicFirst = std::min(classicFirst, old->classicFirst);
    classicEnd = std::max(classicEnd, old->classicFirst + old->classicLen);
    if (old->nativeLen > 0 && zero) {
      nativeFirst = old->nativeFirst;
      nativeEnd = old->nativeFirst + static_cast<int>(old->nativeLen);
    } else if (old->nativeLen > 0) {
      widenKeys(old->nativeFirst, static_cast<int>(old->nativeLen), key, &nativeFirst, &nativeEnd);
    }
  }
  if (zero && (old == nullptr || old->nativeLen == 0)) nativeFirst = nativeEnd = 0;
  Block* b = Block::Make(classicFirst, classicEnd - classicFirst, nativeFirst,
                         static_cast<std::uint32_t>(nativeEnd - nativeFirst), wide);
  if (old != nullptr) {
    b->sumNs.store(old->sumNs.load(std::memory_order_relaxed), std::memory_order_relaxed);
    b->set(0, old->get(0));
    for (std::uint32_t j = 0; j < old->classicLen; ++j)
      b->set(b->classicSlot(old->classicFirst + j), old->get(old->classicSlot(old->classicFirst + j)));
    for (std::uint32_t j = 0; j < old->nativeLen; ++j) {
      const int k = old->nativeFirst + static_cast<int>(j);
      b->set(b->nativeSlot(k), old->get(old->nativeSlot(k)));
    }
  }
  replaceGrown(block_, b, old);
  return b;
}

void TargetRoundTrips::observe(std::int64_t ns, std::uint32_t bucket, bool zero, int key) {
  Block* b = block_.load(std::memory_order_relaxed);
  const bool fits = b != nullptr && b->hasClassic(bucket) && (zero || b->hasNative(key));
  // The one writer reads the counts it is about to raise: a 32-bit one at its limit
  // makes the block 64 bits wide first.
  const bool full = fits && !b->wide &&
                    (b->get(b->classicSlot(bucket)) == UINT32_MAX ||
                     b->get(zero ? 0 : b->nativeSlot(key)) == UINT32_MAX);
  if (!fits || full) b = grow(bucket, zero, key, full || (b != nullptr && b->wide));
  b->add(b->classicSlot(bucket));
  b->add(zero ? 0 : b->nativeSlot(key));
  b->sumNs.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
}

void TargetRoundTrips::read(std::uint64_t* sumNs, std::uint64_t* classic, std::size_t buckets,
                            NativeRead* native) const {
  const Block* b = block_.load(std::memory_order_seq_cst);
  if (native != nullptr) native->clear();
  if (b == nullptr) {
    *sumNs = 0;
    return;
  }
  *sumNs = b->sumNs.load(std::memory_order_relaxed);
  for (std::uint32_t j = 0; j < b->classicLen; ++j) {
    const std::uint32_t bucket = b->classicFirst + j;
    if (bucket < buckets) classic[bucket] = b->get(b->classicSlot(bucket));
  }
  if (native == nullptr) return;
  native->zero = b->get(0);
  native->first = b->nativeFirst;
  native->counts.reserve(b->nativeLen);
  for (std::uint32_t j = 0; j < b->nativeLen; ++j)
    native->counts.push_back(b->get(b->nativeSlot(b->nativeFirst + static_cast<int>(j))));
}

namespace {

constexpr std::uint8_t kPackedSeen = 1;

void putVarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint64_t getVarint(const std::uint8_t*& at) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint8_t b = *at++;
    v |= std::uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) return v;
  }
}

std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

std::int64_t unzigzag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

}  // namespace

void packRoundTrips(std::vector<std::uint8_t>& out, std::uint64_t sumNs, std::uint32_t classicFirst,
                    const std::uint64_t* classic, std::uint32_t classicLen, const NativeRead& native) {
  out.push_back(kPackedSeen);
  putVarint(out, sumNs);
  putVarint(out, classicFirst);
  putVarint(out, classicLen);
  putVarint(out, zigzag(native.first));
  putVarint(out, native.counts.size());
  putVarint(out, native.zero);
  for (std::uint32_t j = 0; j < classicLen; ++j) putVarint(out, classic[j]);
  for (const std::uint64_t c : native.counts) putVarint(out, c);
}

const std::uint8_t* unpackRoundTrips(const std::uint8_t* at, std::uint64_t* sumNs, std::uint64_t* classic,
                                     std::size_t buckets, NativeRead* native) {
  const std::uint8_t head = *at++;
  if (native != nullptr) native->clear();
  if ((head & kPackedSeen) == 0) {
    *sumNs = 0;
    return at;
  }
  *sumNs = getVarint(at);
  const std::uint64_t classicFirst = getVarint(at);
  const std::uint64_t classicLen = getVarint(at);
  const auto nativeFirst = static_cast<int>(unzigzag(getVarint(at)));
  const std::uint64_t nativeLen = getVarint(at);
  const std::uint64_t zero = getVarint(at);
  for (std::uint64_t j = 0; j < classicLen; ++j) {
    const std::uint64_t c = getVarint(at);
    if (classicFirst + j < buckets) classic[classicFirst + j] = c;
  }
  if (native != nullptr) {
    native->zero = zero;
    native->first = nativeFirst;
    native->counts.reserve(nativeLen);
  }
  for (std::uint64_t j = 0; j < nativeLen; ++j) {
    const std::uint64_t c = getVarint(at);
    if (native != nullptr) native->counts.push_back(c);
  }
  return at;
}

void TargetRoundTrips::pack(std::vector<std::uint8_t>& out) const {
  const Block* b = block_.load(std::memory_order_seq_cst);
  if (b == nullptr) {
    out.push_back(0);
    return;
  }
  out.push_back(kPackedSeen);
  putVarint(out, b->sumNs.load(std::memory_order_relaxed));
  putVarint(out, b->classicFirst);
  putVarint(out, b->classicLen);
  putVarint(out, zigzag(b->nativeFirst));
  putVarint(out, b->nativeLen);
  // The zero bucket, the classic runs, the native keys: the block's order.
  for (std::size_t i = 0; i < b->slots(); ++i) putVarint(out, b->get(i));
}

void TargetRoundTrips::copyFrom(const TargetRoundTrips& other) {
  const Block* from = other.block_.load(std::memory_order_acquire);
  if (from == nullptr) return;
  Block* b = Block::Make(from->classicFirst, from->classicLen, from->nativeFirst, from->nativeLen, from->wide != 0);
  b->sumNs.store(from->sumNs.load(std::memory_order_relaxed), std::memory_order_relaxed);
  for (std::size_t i = 0; i < from->slots(); ++i) b->set(i, from->get(i));
  Block::Free(block_.exchange(b, std::memory_order_seq_cst));
}

void reclaimNativeWindows() {
  // A window that this thread retired is seen here (the store above, in this thread);
  // one that another writer retired meanwhile may be missed here and is freed by a later
  // reclaim, the retiring writer's own at the latest.
  if (!anyRetired.load(std::memory_order_relaxed)) return;
  std::vector<void*> doomed;
  {
    MutexLock lock(&retiredMu);
    // A reader that took its guard after this check loads the windows that replaced
    // these: they were stored before they were retired here.
    if (retired->empty() || guardedReaders.load(std::memory_order_seq_cst) != 0) return;
    doomed.swap(*retired);
    anyRetired.store(false, std::memory_order_relaxed);
  }
    // Windows and blocks alike: their members are trivially destructible, so the storage
  // goes as it came.
  for (void* w : doomed) ::operator delete(w);
}

}  // namespace echoround::exporter
