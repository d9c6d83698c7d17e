// The exporter's probing side: one Prober for each set of probe settings (the groups
// that share them share its Pinger and cycle), and the thread that looks the configured
// names up at start and again every resolve interval.
#ifndef ECHOROUND_EXPORTER_EXPORTER_H_
#define ECHOROUND_EXPORTER_EXPORTER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exporter/config.h"
#include "exporter/prober.h"
#include "exporter/state.h"
#include "exporter/targets.h"

namespace echoround::exporter {

// A failed lookup is tried again after this, or after the resolve interval when that
// is shorter.
constexpr Millis kResolveRetry{10000};

// The map blocks of one group and the targets that fill them, after the shard filter:
// one block per prefix (cells by offset), and one for the group's other hosts in rows
// of up to 256 cells (names with |names|' current results).
struct NameResult {
  std::shared_ptr<NameState> state;
  std::shared_ptr<const IPAddress> addr;  // the address in use; kept when a later lookup fails
  std::vector<std::shared_ptr<const IPAddress>> all;  // every address, |addr| first
  std::string error;                      // while |addr| is null
};
using NameLookup = std::function<const NameResult*(const std::string&)>;

// A group's map blocks, hosts and targets.
struct GroupComposition {
  std::vector<Block> blocks;
  std::vector<HostInfo> hosts;
  std::shared_ptr<const TargetLayout> layout;
};
// |lookup| gives a name's current result by its identity (null: none yet).
GroupComposition composeGroup(const GroupConfig& g, const Shard& shard, const NameLookup& lookup);

// The targets |config| makes in |shard|: prefix members (without the network and
// broadcast addresses left out), addresses, and one for each name (a name of a group
// with all_addresses may give more once resolved).
std::uint64_t countTargets(const Config& config, const Shard& shard);

// What decides a group's composition, in a text whose length goes with the number of
// hosts (not of targets): equal texts, equal compositions.
std::string compositionKey(const GroupConfig& g, const NameLookup& lookup);

class Exporter {
 public:
  explicit Exporter(Shard shard);
  ~Exporter();  // Stop()
  Exporter(const Exporter&) = delete;  // Owns threads.
  Exporter& operator=(const Exporter&) = delete;

  // Makes |config| the running one: starts the groups that are new, stops those that
  // are gone, and hands the others their new targets and settings (kept targets keep
  // their counters; a group whose hosts and their addresses stay keeps its table).
  // The main thread; waits for removed probers to end their cycle. Returns the number
  // of targets (cells) of the new configuration in this shard.
  std::size_t Apply(const Config& config);

  // Stops every group (each within its running cycle) and the name lookups. Returns
  // false when a lookup is still blocked after |lookupGrace|; its thread is then left
  // to the end of the process.
  bool Stop(std::chrono::milliseconds lookupGrace = std::chrono::milliseconds(2000));

  // The groups' snapshots in configuration order. Any thread.
  std::vector<std::shared_ptr<const GroupSnapshot>> Snapshots() const;

 private:
  void resolverLoop();
  // |g| composed with the names' current results. Requires mu_.
  // Brings the groups and probers in line with config_ and the names' results;
  // returns the targets and the probers to stop. Requires mu_.
  std::size_t applyLocked(std::vector<std::unique_ptr<Prober>>* removed);
  void publishGroupsUsing(const std::string& identity);  // requires mu_

  const Shard shard_;

  // Guarded by mu_ (not re-entrant); no lookup, join or wait with it held.
  mutable std::mutex mu_;
  std::condition_variable cv_;  // wakes the resolver
  bool stopping_ = false;
  Config config_;
  std::shared_ptr<const Buckets> buckets_;
  struct GroupEntry {
    std::string name;
    std::string compositionKey;
    std::shared_ptr<GroupSlot> slot;
    std::shared_ptr<GroupStats> stats;
    std::shared_ptr<TargetTable> table;
  };
  std::vector<GroupEntry> groups_;  // in config_.groups' order
  std::uint64_t snapshotVersions_ = 0;
  std::vector<std::unique_ptr<Prober>> probers_;
  std::vector<ProbeKey> proberKeys_;  // of probers_, one each
  // Every prober records its cycles into the tables with it held; a change of layouts
  // holds it too.
  std::mutex accountMu_;
  // The groups' slots in configuration order, for Snapshots(); guarded by slotsMu_.
  mutable std::mutex slotsMu_;
  std::vector<std::shared_ptr<GroupSlot>> slots_;
  struct NameEntry {
    std::string text;  // as first configured (what is looked up)
    NameResult result;
    std::chrono::steady_clock::time_point due;
    bool looked = false;  // at least one lookup done
  };
  std::map<std::string, NameEntry> names_;  // by identity
  std::condition_variable resolverDone_;
  bool resolverEnded_ = false;

  std::thread resolver_;
};

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_EXPORTER_H_
