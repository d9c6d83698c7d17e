// The figures that /metrics bodies stream from, and the memory that bodies in progress
// may hold.
//
// A body writes its families one after the other, so it reads the figures of every
// series when it starts: a cycle that ends meanwhile would otherwise show in the replies
// but not in the requests already written. Those figures are one immutable copy per group
// and cycle (GroupFigures), shared by every body that starts while that cycle is the
// group's last, so that a slow reader pins one copy and its own buffers, never a copy of
// its own. A BodyMemory admits a body only while the copies held and the readers' buffers
// fit its budget, and what one client holds its share; a body beyond either is refused
// at once.
#ifndef ECHOROUND_EXPORTER_SCRAPE_BODY_FIGURES_H_
#define ECHOROUND_EXPORTER_SCRAPE_BODY_FIGURES_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "exporter/base/mutex.h"
#include "exporter/state/native_histogram.h"
#include "exporter/state/state.h"

namespace echoround::exporter {

// The figures of a counter series, in this order: requests, replies, late replies.
constexpr std::size_t kCounterValues = 3;
constexpr std::size_t kLateColumn = 2;

// Memory for a copy's arrays: those of kOwnPagesFrom bytes or more in pages of their own,
// which go back to the system as the copy goes, whatever the heap of the connection's
// thread that made it would keep.
constexpr std::size_t kOwnPagesFrom = 64 << 10;
template <class T>
struct CopyAllocator {
  using value_type = T;
  CopyAllocator() = default;
  template <class U>
  explicit CopyAllocator(const CopyAllocator<U>&) {}
  T* allocate(std::size_t n);
  void deallocate(T* p, std::size_t n);
  bool operator==(const CopyAllocator&) const { return true; }
};
template <class T>
using CopyVector = std::vector<T, CopyAllocator<T>>;

// The figures of one group's series at one moment, compact: the counters of each counter
// series (32 bits wide where the table's are), and the round trips of each histogram
// series packed (packRoundTrips()), in series order. Immutable once made; any thread
// reads it.
class GroupFigures {
 public:
  // Reads |g|'s series now. A target's histogram is read before its replies, so that a
  // cycle that ends meanwhile shows in neither or in the replies only.
  explicit GroupFigures(const GroupSnapshot& g);
  ~GroupFigures();
  GroupFigures(const GroupFigures&) = delete;  // Shared by reference only.
  GroupFigures& operator=(const GroupFigures&) = delete;

  // Counter series |i| into |row|.
  void counterRow(std::size_t i, std::uint64_t (&row)[kCounterValues]) const;
  // Whether any counter series has a late reply.
  bool anyLate() const { return anyLate_; }
  // The counter series that have duplicates (further replies), sparse: the |i|-th of
  // duplicateCount() is series duplicateSeries(i) with duplicates(i) of them.
  std::size_t duplicateCount() const { return duplicateSeries_.size(); }
  std::size_t duplicateSeries(std::size_t i) const { return duplicateSeries_[i]; }
  std::uint64_t duplicates(std::size_t i) const { return duplicates_[i]; }
  // The TTL or hop limit of target |i|'s last reply (HopLimits::kNone before the first),
  // for a group that shows them: hopLimitCount() targets, none elsewhere.
  std::size_t hopLimitCount() const { return hopLimits_.size(); }
  int hopLimit(std::size_t i) const { return hopLimits_[i]; }
  bool anyHopLimit() const { return anyHopLimit_; }
  // The packed round trips of the first histogram series; unpackRoundTrips() reads one
  // and gives the next.
  const std::uint8_t* roundTrips() const { return packed_.data(); }
  std::size_t bytes() const;  // the memory it takes

 private:
  bool anyLate_ = false;
  bool anyHopLimit_ = false;
  CopyVector<std::int16_t> hopLimits_;
  CopyVector<std::uint32_t> narrow_;  // counters of a narrow table
  CopyVector<std::uint64_t> wide_;    // or these
  CopyVector<std::uint8_t> packed_;
  CopyVector<std::uint32_t> duplicateSeries_;
  CopyVector<std::uint64_t> duplicates_;
};

class BodyMemory;

// What one body streams from: its groups and the figures of each. Holds its part of the
// budget until it is destroyed (when the body has ended), on any thread.
class BodyFigures {
 public:
  ~BodyFigures();
  BodyFigures(const BodyFigures&) = delete;  // Holds a part of a budget.
  BodyFigures& operator=(const BodyFigures&) = delete;

  const std::vector<std::shared_ptr<const GroupSnapshot>>& groups() const { return groups_; }
  const GroupFigures& figures(std::size_t group) const { return *figures_[group]; }

 private:
  friend class BodyMemory;
  BodyFigures() = default;
  BodyMemory* memory_ = nullptr;
  std::string client_;
  std::size_t readerBytes_ = 0;
  std::vector<std::shared_ptr<const GroupSnapshot>> groups_;
  std::vector<std::shared_ptr<const GroupFigures>> figures_;
};

// What a reader's own memory takes while its body is on its way out, as measured: the
// piece being written, the server's buffer of it, the writer's scratch, the connection's
// thread and, with gzip, zlib's state.
constexpr std::size_t kReaderBytes = 640 << 10;
constexpr std::size_t kGzipReaderBytes = 1 << 20;
inline std::size_t readerBytes(bool gzip) { return gzip ? kGzipReaderBytes : kReaderBytes; }

// Without a budget of its own, a BodyMemory admits bodies while the copies they hold
// take at most twice the figures of one scrape of the current groups (the last cycle's
// copy and one older one, held by a slow reader), and the copies and the readers' own
// memory at most that and kReaderAllowance, some 40 readers with gzip.
constexpr std::size_t kReaderAllowance = std::size_t{40} << 20;
// One client (connections.h's clientKey()) may hold up to this part of the budget: one
// copy of the figures and its readers' buffers.
constexpr std::size_t kClientShareDivisor = 2;

// The figures copies that bodies in progress hold, shared per group and cycle, and the
// budget that bounds them with the readers' buffers. Thread-safe.
class BodyMemory {
 public:
  // |budget| bytes for all bodies in progress; 0 for the default above.
  explicit BodyMemory(std::size_t budget = 0) : budget_(budget) {}
  ~BodyMemory();  // Every BodyFigures it gave must have gone.
  BodyMemory(const BodyMemory&) = delete;  // Bodies point at it.
  BodyMemory& operator=(const BodyMemory&) = delete;

  // One without a bound, for bodies made without one (tests, the whole-body helpers).
  static BodyMemory& unbounded();

  // The figures for a body of |groups| that |client| reads, with |readerBytes| of buffers
  // of its own: a group's copy of its last cycle where another body holds one, a new one
  // otherwise. Null, and the refusal logged (at most once per kRefusalLogInterval with
  // their count), when the new copies and the buffers do not fit the budget or the
  // client's share. Copies are made one at a time, outside the lock of the accounts, and
  // dropped again when they do not fit.
  std::shared_ptr<const BodyFigures> Take(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups,
                                          const std::string& client, std::size_t readerBytes)
      EXCLUDES(mu_, makeMu_);

  std::size_t used() const EXCLUDES(mu_);     // what bodies in progress hold now
  std::size_t copies() const EXCLUDES(mu_);   // the figures copies among it

  static constexpr std::chrono::seconds kRefusalLogInterval{10};

 private:
  friend class BodyFigures;
  struct Held {
    std::size_t bytes = 0;
    unsigned bodies = 0;
  };
  struct Client {
    std::size_t bytes = 0;
    std::map<const GroupFigures*, unsigned> figures;  // bodies per copy
  };
  struct Latest {
    std::uint64_t cycle = 0;
    std::weak_ptr<const GroupFigures> figures;
  };
  // Finds a held copy of each group's last cycle; false where there is none.
  void findLatest(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups,
                  std::vector<std::shared_ptr<const GroupFigures>>& figures) REQUIRES(mu_);
  // Whether a body of |client| that holds |figures| and |readerBytes| fits, and charges it
  // when it does. With |check|, only whether it could: the copies not made yet (null)
  // count as nothing.
  bool charge(const std::string& client, const std::vector<std::shared_ptr<const GroupFigures>>& figures,
              std::size_t readerBytes, bool check) REQUIRES(mu_);
  // Gives back what |body| held; the heaps are trimmed when it was the last of many.
  void release(const BodyFigures& body) EXCLUDES(mu_);
  void releaseLocked(const BodyFigures& body) REQUIRES(mu_);
  // Counts a refusal of a body of |client| that would have held |wanted| bytes (its
  // copies, as far as they were made, and its reader's), and logs when a line is due.
  void refused(const std::string& client, std::size_t wanted) EXCLUDES(mu_);

  const std::size_t budget_;
  Mutex makeMu_;  // held while copies are made: one at a time
  mutable Mutex mu_;
  std::size_t used_ GUARDED_BY(mu_) = 0;
  std::size_t copyBytes_ GUARDED_BY(mu_) = 0;  // of it, the copies
  std::map<const GroupFigures*, Held> held_ GUARDED_BY(mu_);
  std::map<std::string, Client> clients_ GUARDED_BY(mu_);
  std::map<std::weak_ptr<const GroupSnapshot>, Latest, std::owner_less<>> latest_ GUARDED_BY(mu_);
  std::size_t peak_ GUARDED_BY(mu_) = 0;  // the most held since the heaps were last trimmed
  std::uint64_t refusals_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point refusalLogged_ GUARDED_BY(mu_){};
};

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_SCRAPE_BODY_FIGURES_H_
