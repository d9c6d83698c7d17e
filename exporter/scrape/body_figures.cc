#include "exporter/scrape/body_figures.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include "exporter/base/logfmt.h"

namespace echoround::exporter {
namespace {

// Once no body is in progress, the heaps of the connections' threads give back what
// their readers' buffers took, when they held this much or more at a time: each thread
// has a heap of its own, which keeps what it freed.
constexpr std::size_t kTrimAfterBytes = std::size_t{8} << 20;

std::uint64_t load(const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); }

std::uint64_t cycleOf(const GroupSnapshot& g) {
  return g.stats != nullptr ? g.stats->cycles.load(std::memory_order_relaxed) : 0;
}

bool narrowCounters(const GroupSnapshot& g) {
  return g.counters == CounterSeries::kTarget && g.targets != nullptr && !g.targets->wide();
}

// Whether the table's histograms have the classic buckets of the group's layout.
bool tableHistograms(const GroupSnapshot& g) {
  return g.targets != nullptr && g.targets->bucketCount() == g.buckets->seconds.size() + 1;
}

// The round trips of the group's one histogram (histogram: group), packed.
void packGroupHistogram(const GroupSnapshot& g, std::vector<std::uint8_t>& out) {
  const TargetState& st = *g.groupHistogram;
  const std::size_t n = std::min(st.bucketCount, g.buckets->seconds.size() + 1);
  std::vector<std::uint64_t> classic(n);
  for (std::size_t b = 0; b < n; ++b) classic[b] = load(st.buckets[b]);
  NativeRead native;
  st.native.read(native);
  packRoundTrips(out, load(st.rttSumNs), 0, classic.data(), static_cast<std::uint32_t>(n), native);
}

// A first guess of a series' packed round trips, to grow the copy a few times only.
constexpr std::size_t kPackedGuess = 24;

}  // namespace

GroupFigures::GroupFigures(const GroupSnapshot& g) {
  const bool narrow = narrowCounters(g);
  if (narrow) {
    narrow_.assign(g.counterCount() * kCounterValues, 0);
  } else {
    wide_.assign(g.counterCount() * kCounterValues, 0);
  }
  packed_.reserve(g.histogramCount() * kPackedGuess);
  if (g.hopLimits != nullptr) {
    hopLimits_.resize(std::min(g.size(), g.hopLimits->size()));
    for (std::size_t i = 0; i < hopLimits_.size(); ++i) {
      hopLimits_[i] = static_cast<std::int16_t>(g.hopLimits->Get(i));
      anyHopLimit_ = anyHopLimit_ || hopLimits_[i] >= 0;
    }
  }
  const NativeReadGuard guard;  // the prober may grow a histogram meanwhile
  const bool perTarget = g.histogram == HistogramSeries::kTarget;
  const bool ownBuckets = tableHistograms(g);
  std::vector<std::uint8_t> one;  // one series' packed round trips
  auto histogram = [&](std::size_t i) {
    one.clear();
    if (!perTarget) {
      packGroupHistogram(g, one);
    } else if (ownBuckets) {
      g.targets->packRoundTrips(i, one);
    } else {
      one.push_back(0);  // seen nothing
    }
    packed_.insert(packed_.end(), one.begin(), one.end());
  };
  const bool aggregated = g.counters != CounterSeries::kTarget;
  const bool tableDuplicates = !aggregated && g.targets != nullptr && g.targets->anyDuplicates();
  // Replies first: the prober counts the request first, so a read between the two never
  // shows more replies than requests.
  auto counters = [&](std::size_t i) {
    std::uint64_t row[kCounterValues];
    if (g.counters == CounterSeries::kTarget) {
      row[1] = g.targets->count(i, TargetTable::kReplies);
      row[kLateColumn] = g.targets->count(i, TargetTable::kLate);
      row[0] = g.targets->count(i, TargetTable::kRequests);
    } else {
      const TargetState& st = *g.counterSeries[i].state;
      row[1] = st.replies.load(std::memory_order_acquire);
      row[kLateColumn] = st.late.load(std::memory_order_acquire);
      row[0] = load(st.requests);
    }
    anyLate_ = anyLate_ || row[kLateColumn] != 0;
    const std::uint64_t duplicates = aggregated ? load(g.counterSeries[i].state->duplicates)
                                     : tableDuplicates ? g.targets->duplicates(i)
                                                       : 0;
    if (duplicates != 0) {
      duplicateSeries_.push_back(static_cast<std::uint32_t>(i));
      duplicates_.push_back(duplicates);
    }
    for (std::size_t k = 0; k < kCounterValues; ++k) {
      if (narrow) {
        narrow_[i * kCounterValues + k] = static_cast<std::uint32_t>(row[k]);
      } else {
        wide_[i * kCounterValues + k] = row[k];
      }
    }
  };
  // Series of one target together: its figures as of one moment.
  const bool together = perTarget && g.counters == CounterSeries::kTarget;
  for (std::size_t i = 0; i < g.histogramCount(); ++i) {
    histogram(i);
    if (together) counters(i);
  }
  if (!together)
    for (std::size_t i = 0; i < g.counterCount(); ++i) counters(i);
}

GroupFigures::~GroupFigures() = default;

template <class T>
T* CopyAllocator<T>::allocate(std::size_t n) {
  const std::size_t bytes = n * sizeof(T);
  if (bytes < kOwnPagesFrom) return static_cast<T*>(::operator new(bytes));
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<T*>(p);
}

template <class T>
void CopyAllocator<T>::deallocate(T* p, std::size_t n) {
  const std::size_t bytes = n * sizeof(T);
  if (bytes < kOwnPagesFrom) {
    ::operator delete(p);
  } else {
    ::munmap(p, bytes);
  }
}

template struct CopyAllocator<std::uint8_t>;
template struct CopyAllocator<std::int16_t>;
template struct CopyAllocator<std::uint32_t>;
template struct CopyAllocator<std::uint64_t>;

void GroupFigures::counterRow(std::size_t i, std::uint64_t (&row)[kCounterValues]) const {
  for (std::size_t k = 0; k < kCounterValues; ++k)
    row[k] = narrow_.empty() ? wide_[i * kCounterValues + k] : narrow_[i * kCounterValues + k];
}

std::size_t GroupFigures::bytes() const {
  // What is written: the pages of a copy's room beyond it are never touched.
  return sizeof(GroupFigures) + narrow_.size() * sizeof(std::uint32_t) + wide_.size() * sizeof(std::uint64_t) +
         packed_.size() + hopLimits_.size() * sizeof(std::int16_t) +
         duplicateSeries_.size() * (sizeof(std::uint32_t) + sizeof(std::uint64_t));
}

BodyFigures::~BodyFigures() {
  if (memory_ != nullptr) memory_->release(*this);
}

BodyMemory::~BodyMemory() = default;

BodyMemory& BodyMemory::unbounded() {
  static BodyMemory* memory = new BodyMemory(SIZE_MAX);  // never freed: bodies may still
  return *memory;                                         // end while the process ends
}

void BodyMemory::findLatest(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups,
                            std::vector<std::shared_ptr<const GroupFigures>>& figures) {
  for (auto it = latest_.begin(); it != latest_.end();) {
    if (it->first.expired() || it->second.figures.expired()) {
      it = latest_.erase(it);
    } else {
      ++it;
    }
  }
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (figures[i] != nullptr) continue;
    const auto it = latest_.find(groups[i]);
    if (it != latest_.end() && it->second.cycle == cycleOf(*groups[i]))
      figures[i] = it->second.figures.lock();
  }
}

bool BodyMemory::charge(const std::string& client,
                        const std::vector<std::shared_ptr<const GroupFigures>>& figures,
                        std::size_t readerBytes, bool check) {
  std::size_t all = 0;       // the figures of this body
  std::size_t added = 0;     // of those, what no body holds yet
  std::size_t ofClient = 0;  // what the client does not hold yet
  const auto known = clients_.find(client);
  for (const auto& f : figures) {
    if (f == nullptr) continue;
    const std::size_t bytes = f->bytes();
    all += bytes;
    if (held_.count(f.get()) == 0) added += bytes;
    if (known == clients_.end() || known->second.figures.count(f.get()) == 0) ofClient += bytes;
  }
  const std::size_t limit = budget_ != 0 ? budget_ : 2 * all + kReaderAllowance;
  const std::size_t share = limit / kClientShareDivisor;
  const std::size_t clientHolds = known != clients_.end() ? known->second.bytes : 0;
  if (used_ + added + readerBytes > limit || clientHolds + ofClient + readerBytes > share) return false;
  if (budget_ == 0 && copyBytes_ + added > 2 * all && !check) return false;
  if (check) return true;
  Client& c = clients_[client];
  c.bytes += ofClient + readerBytes;
  used_ += added + readerBytes;
  copyBytes_ += added;
  peak_ = std::max(peak_, used_);
  for (const auto& f : figures) {
    ++c.figures[f.get()];
    Held& h = held_[f.get()];
    h.bytes = f->bytes();
    ++h.bodies;
  }
  return true;
}

std::shared_ptr<const BodyFigures> BodyMemory::Take(
    const std::vector<std::shared_ptr<const GroupSnapshot>>& groups, const std::string& client,
    std::size_t readerBytes) {
  std::shared_ptr<BodyFigures> body(new BodyFigures);
  body->client_ = client;
  body->readerBytes_ = readerBytes;
  body->groups_ = groups;
  std::vector<std::shared_ptr<const GroupFigures>>& figures = body->figures_;
  figures.resize(groups.size());
  auto complete = [&] {
    return std::all_of(figures.begin(), figures.end(), [](const auto& f) { return f != nullptr; });
  };
  bool admitted = false;
  {
    MutexLock lock(&mu_);
    findLatest(groups, figures);
    if (complete()) admitted = charge(client, figures, readerBytes, false);
  }
  if (!admitted && !complete()) {
    MutexLock making(&makeMu_);
    bool could = false;
    {
      MutexLock lock(&mu_);
      findLatest(groups, figures);  // another body may have made some meanwhile
      could = charge(client, figures, readerBytes, true);
    }
    if (could) {
      std::vector<std::uint64_t> cycles(groups.size(), 0);
      std::vector<bool> made(groups.size(), false);
      for (std::size_t i = 0; i < groups.size(); ++i) {
        if (figures[i] != nullptr) continue;
        // The cycle before the copy: the copy holds at least that cycle's figures.
        cycles[i] = cycleOf(*groups[i]);
        figures[i] = std::make_shared<const GroupFigures>(*groups[i]);
        made[i] = true;
      }
      MutexLock lock(&mu_);
      // Now with the copies' sizes; bodies that shared held copies meanwhile may also
      // have taken the room.
      admitted = charge(client, figures, readerBytes, false);
      if (admitted) {
        for (std::size_t i = 0; i < groups.size(); ++i)
          if (made[i]) latest_[groups[i]] = Latest{cycles[i], figures[i]};
      }
    }
  }
  if (admitted) {
    body->memory_ = this;
    return body;
  }
  std::size_t wanted = readerBytes;
  for (const auto& f : figures) wanted += f != nullptr ? f->bytes() : 0;
  refused(client, wanted);
  return nullptr;
}

void BodyMemory::refused(const std::string& client, std::size_t wanted) {
  std::uint64_t count = 0;
  std::size_t used = 0;
  {
    const auto now = std::chrono::steady_clock::now();
    MutexLock lock(&mu_);
    ++refusals_;
    if (refusalLogged_ != std::chrono::steady_clock::time_point{} && now - refusalLogged_ < kRefusalLogInterval)
      return;
    refusalLogged_ = now;
    count = std::exchange(refusals_, 0);
    used = used_;
  }
  logMessage(LogLevel::kWarn, "scrapes refused for want of memory",
             {{"count", std::to_string(count)},
              {"held_bytes", std::to_string(used)},
              {"wanted_bytes", std::to_string(wanted)},
              {"last_client", client}});
}

void BodyMemory::release(const BodyFigures& body) {
  bool trim = false;
  {
    MutexLock lock(&mu_);
    releaseLocked(body);
    if (used_ == 0 && peak_ >= kTrimAfterBytes) {
      peak_ = 0;
      trim = true;
    }
  }
  if (trim) malloc_trim(0);
}

void BodyMemory::releaseLocked(const BodyFigures& body) {
  const auto c = clients_.find(body.client_);
  if (c == clients_.end()) return;
  c->second.bytes -= body.readerBytes_;
  used_ -= body.readerBytes_;
  for (const auto& f : body.figures_) {
    const auto cf = c->second.figures.find(f.get());
    if (cf != c->second.figures.end() && --cf->second == 0) {
      c->second.figures.erase(cf);
      c->second.bytes -= f->bytes();
    }
    const auto h = held_.find(f.get());
    if (h != held_.end() && --h->second.bodies == 0) {
      used_ -= h->second.bytes;
      copyBytes_ -= h->second.bytes;
      held_.erase(h);
    }
  }
  if (c->second.figures.empty() && c->second.bytes == 0) clients_.erase(c);
}

std::size_t BodyMemory::used() const {
  MutexLock lock(&mu_);
  return used_;
}

std::size_t BodyMemory::copies() const {
  MutexLock lock(&mu_);
  return held_.size();
}

}  // namespace echoround::exporter
