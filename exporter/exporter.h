// The exporter's probing side: one Prober per configured group, and the thread that
// looks the configured names up at start and again every resolve interval.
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
// |lookup| gives a name's current result by its identity (null: none yet).
GroupSpec composeGroup(const GroupConfig& g, const Shard& shard,
                       const std::shared_ptr<const Buckets>& buckets,
                       const std::function<const NameResult*(const std::string&)>& lookup);

class Exporter {
 public:
  explicit Exporter(Shard shard);
  ~Exporter();  // Stop()
  Exporter(const Exporter&) = delete;  // Owns threads.
  Exporter& operator=(const Exporter&) = delete;

  // Makes |config| the running one: starts the groups that are new, stops those that
  // are gone, and hands the others their new targets and settings (kept targets keep
  // their counters). The main thread; waits for removed groups to end their cycle.
  // Returns the number of targets (cells) of the new configuration in this shard.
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
  GroupSpec composeGroupLocked(std::size_t group) const;
  void publishGroupsUsing(const std::string& identity);  // requires mu_

  const Shard shard_;

  // Guarded by mu_ (not re-entrant); no lookup, join or wait with it held.
  mutable std::mutex mu_;
  std::condition_variable cv_;  // wakes the resolver
  bool stopping_ = false;
  Config config_;
  std::vector<std::shared_ptr<const Buckets>> buckets_;  // per group of config_
  std::vector<std::unique_ptr<Prober>> probers_;  // in config_.groups' order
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
