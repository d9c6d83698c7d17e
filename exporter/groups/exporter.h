// The Exporter: the running groups and their probers, one Prober for each set of probe
// settings (the groups that share them share its Pinger and cycle), brought in line with
// each configuration (reconcile.cc), and the thread that looks the configured names up
// at start and again every resolve interval (lookups.cc).
#ifndef ECHOROUND_EXPORTER_GROUPS_EXPORTER_H_
#define ECHOROUND_EXPORTER_GROUPS_EXPORTER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exporter/base/mutex.h"
#include "exporter/config/config.h"
#include "exporter/config/targets.h"
#include "exporter/discovery/resolver.h"
#include "exporter/groups/composition.h"
#include "exporter/probing/prober.h"
#include "exporter/state/state.h"

namespace echoround::exporter {

// A failed lookup is tried again after this, or after the resolve interval when that
// is shorter; one that ran out of time, after the resolve interval, so that a name
// whose server stays silent costs a lookup's deadline once an interval.
constexpr Millis kResolveRetry{10000};

class Exporter {
 public:
  // Starts the lookup thread; it waits until Apply() gives it names. A lookup fails
  // after |lookupDeadline|.
  explicit Exporter(Shard shard, Millis lookupDeadline = kDefaultLookupDeadline);
  ~Exporter();  // Stop()
  Exporter(const Exporter&) = delete;  // Owns threads.
  Exporter& operator=(const Exporter&) = delete;

  // Makes |config| the running one: starts the groups that are new, stops those that
  // are gone, and hands the others their new targets and settings (kept targets keep
  // their counters; a group whose hosts and their addresses stay keeps its table).
  // The main thread; waits for removed probers to end their cycle. Returns the number
  // of targets (cells) of the new configuration in this shard.
  std::size_t Apply(const Config& config) EXCLUDES(mu_);

  // Stops every group (each within its running cycle) and the name lookups (those in
  // flight are dropped). The main thread.
  void Stop() EXCLUDES(mu_);

  // The groups' snapshots in configuration order. Any thread.
  std::vector<std::shared_ptr<const GroupSnapshot>> Snapshots() const EXCLUDES(mu_, slotsMu_);

 private:
  using Clock = std::chrono::steady_clock;

  struct NameEntry {
    std::uint64_t id = 0;  // unique per entry: a lookup of a name dropped and added again
                           // meanwhile is not the new entry's
    std::string text;      // as first configured (what is looked up)
    NameResult result;
    Clock::time_point due;
    bool looked = false;    // at least one lookup done
    bool inFlight = false;  // being looked up
  };
  struct LookupJob {
    std::uint64_t id = 0;
    std::string identity;
    std::string text;
  };

  // The lookup thread: starts the names that are due, many at once, and records each
  // outcome as it comes; until Stop().
  void lookupLoop() EXCLUDES(mu_);
  // Marks up to |room| names that are due as in flight, into |jobs|: those never looked
  // up first, then by the time they were due. |wakeAt| becomes the time the next name
  // is due, if sooner. False when stopping.
  bool takeDueLookups(std::size_t room, std::vector<LookupJob>* jobs, Clock::time_point* wakeAt)
      EXCLUDES(mu_);
  // Records the result under the lock (and hands the groups that use the name their new
  // targets), then logs what changed.
  void finishLookup(const LookupJob& job, const Resolved& r) EXCLUDES(mu_);

  // Brings the groups and probers in line with config_ and the names' results; returns
  // the targets, and the probers to stop in |removed|.
  std::size_t applyLocked(std::vector<std::unique_ptr<Prober>>* removed) REQUIRES(mu_);
  // The steps of applyLocked(), each handing its work on in |r|.
  struct Reconcile;
  // The new groups: each keeps its table where its composition stays and gets a new one
  // elsewhere, with the counters of the old one's targets to carry over.
  void composeGroupsLocked(Reconcile* r) REQUIRES(mu_);
  // The groups by probe settings: a set whose groups and tables stay keeps its prober
  // as it is; each other set gets a new layout, with a Pinger that has every address of
  // the set once.
  void matchProbersLocked(Reconcile* r) REQUIRES(mu_);
  // With no prober recording: the counters carried over, the probers that stay handed
  // their new layouts, those whose settings are gone retired into |removed|, and the
  // new snapshots published.
  void handOverLocked(Reconcile* r, std::vector<std::unique_ptr<Prober>>* removed) REQUIRES(mu_);
  // New probers for the new sets; the new groups and probers become the running ones.
  void installLocked(Reconcile* r) REQUIRES(mu_);
  void publishGroupsUsing(const std::string& identity) REQUIRES(mu_);

  const Shard shard_;
  const Millis lookupDeadline_;
  // Its Wake() from any thread (names changed, or stopping_); the rest on the lookup
  // thread only.
  Resolver resolver_;

  // No lookup, join or wait (but on a condition variable) with mu_ held.
  mutable Mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  Config config_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<const Buckets>> buckets_ GUARDED_BY(mu_);  // per group of config_
  struct GroupEntry {
    std::string name;
    std::string compositionKey;
    std::shared_ptr<GroupSlot> slot;
    std::shared_ptr<GroupStats> stats;
    std::shared_ptr<TargetTable> table;
  };
  std::vector<GroupEntry> groups_ GUARDED_BY(mu_);  // in config_.groups' order
  std::uint64_t snapshotVersions_ GUARDED_BY(mu_) = 0;
  std::vector<std::unique_ptr<Prober>> probers_ GUARDED_BY(mu_);
  std::vector<ProbeKey> proberKeys_ GUARDED_BY(mu_);  // of probers_, one each
  // Every prober records its cycles into the tables with it held, and so does a change
  // of layouts (after mu_).
  Mutex accountMu_;
  // The groups' slots in configuration order, for Snapshots() (after mu_).
  mutable Mutex slotsMu_;
  std::vector<std::shared_ptr<GroupSlot>> slots_ GUARDED_BY(slotsMu_);
  std::map<std::string, NameEntry> names_ GUARDED_BY(mu_);        // by identity
  std::uint64_t lastNameId_ GUARDED_BY(mu_) = 0;

  std::thread lookup_;  // the constructor and Stop() only
};

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_GROUPS_EXPORTER_H_
