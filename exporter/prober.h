// One group's pinger: a thread of its own that runs a ping cycle every interval with one
// Pinger for all of the group's addresses, and records each reply into the target's
// state.
#ifndef ECHOROUND_EXPORTER_PROBER_H_
#define ECHOROUND_EXPORTER_PROBER_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <echoround/echoround.h>

#include "exporter/state.h"

namespace echoround::exporter {

// The address families that one Pinger of a configuration may ping: for each Pinger
// the configuration makes, whether it has IPv4 and whether IPv6 targets (a name may
// give either).
struct ProbeFamilies {
  bool ipv4 = false;
  bool ipv6 = false;
};
std::vector<ProbeFamilies> probeFamilies(const Config& config);

class Prober {
 public:
  // Publishes the first snapshot of |spec| at once, then starts the thread; the first
  // cycle starts right away.
  explicit Prober(std::shared_ptr<const GroupSpec> spec);
  ~Prober();  // Stops and joins.
  Prober(const Prober&) = delete;  // Owns a thread.
  Prober& operator=(const Prober&) = delete;

  // Replaces the targets and settings from the next cycle on; a running cycle goes on.
  // Targets kept (same host and address) keep their counters. Any thread.
  void Update(std::shared_ptr<const GroupSpec> spec);

  // Asks the thread to end: a running cycle is cut short (Pinger::Stop) and not counted,
  // a wait between cycles ends at once. Any thread; does not wait.
  void Stop();
  void Join();

  // The current snapshot. Any thread.
  std::shared_ptr<const GroupSnapshot> Snapshot() const;

 private:
  void loop();
  void apply(const GroupSpec& spec);  // the group's thread (or the constructor)
  void runCycle();
  void onRecv(const IPAddress& addr, Duration rtt);

  // Guarded by mu_ (not re-entrant): nothing waits or calls out with it held.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::shared_ptr<const GroupSpec> pending_;
  std::shared_ptr<const GroupSnapshot> snapshot_;
  Pinger* running_ = nullptr;  // the Pinger while its Run() runs

  // The group's thread only (and the constructor before the thread starts).
  std::shared_ptr<const GroupSnapshot> current_;
  std::unique_ptr<Pinger> pinger_;
  std::unordered_map<std::uint32_t, std::uint32_t> byIPv4_;  // address -> first target
  std::unordered_map<std::string, std::uint32_t> byText_;    // other addresses by text
  std::vector<std::uint32_t> sameAddress_;  // next target with the same address, or kNone
  std::vector<std::int64_t> cycleRTT_;      // this cycle's reply per target; -1: none yet
  std::shared_ptr<GroupStats> stats_;
  Error cycleWriteError_;                 // this cycle's first failed write
  std::unordered_set<int> loggedWriteErrnos_;  // write errors logged already, by errno

  std::thread thread_;
};

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_PROBER_H_
