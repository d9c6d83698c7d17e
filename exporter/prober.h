// One group's pinger: a thread of its own that runs a ping cycle every interval with one
// Pinger for all of the group's addresses, and records each reply into the target's
// state.
#ifndef ECHOROUND_EXPORTER_PROBER_H_
#define ECHOROUND_EXPORTER_PROBER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <echoround/echoround.h>

#include "exporter/group_spec.h"
#include "exporter/mutex.h"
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

// Sets the group's socket settings (source addresses, interface, TTL, traffic class,
// mark, socket kind) on |pinger|.
void applySocketSettings(const GroupConfig& g, Pinger* pinger);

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
  void Update(std::shared_ptr<const GroupSpec> spec) EXCLUDES(mu_);

  // Asks the thread to end: a running cycle is cut short (Pinger::Stop) and not counted,
  // a wait between cycles ends at once. Any thread; does not wait.
  void Stop() EXCLUDES(mu_);
  void Join();

  // The current snapshot. Any thread.
  std::shared_ptr<const GroupSnapshot> Snapshot() const EXCLUDES(mu_);

 private:
  void loop() EXCLUDES(mu_);
  void apply(const GroupSpec& spec) EXCLUDES(mu_);  // the group's thread (or the constructor)
  void runCycle() EXCLUDES(mu_);
  void onRecv(const IPAddress* target, Duration rtt);

  // Nothing waits (but on cv_) or calls out with mu_ held.
  mutable Mutex mu_;
  CondVar cv_;  // wakes the group's thread: stopping_ or pending_ set
  bool stopping_ GUARDED_BY(mu_) = false;
  std::shared_ptr<const GroupSpec> pending_ GUARDED_BY(mu_);
  std::shared_ptr<const GroupSnapshot> snapshot_ GUARDED_BY(mu_);
  Pinger* running_ GUARDED_BY(mu_) = nullptr;  // the Pinger while its Run() runs

  // The group's thread only (and the constructor before the thread starts).
  std::shared_ptr<const GroupSnapshot> current_;
  std::unique_ptr<Pinger> pinger_;
  // The targets added to pinger_ (the first of each address), by the record handed to
  // it, which comes back with each reply.
  std::unordered_map<const IPAddress*, std::uint32_t> byTarget_;
  std::vector<std::uint32_t> sameAddress_;  // next target with the same address, or kNone
  std::vector<std::int64_t> cycleRTT_;      // this cycle's reply per target; -1: none yet
  std::shared_ptr<GroupStats> stats_;
  Error cycleWriteError_;                 // this cycle's first failed write
  std::unordered_set<int> loggedWriteErrnos_;  // write errors logged already, by errno

  std::thread thread_;
};

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_PROBER_H_
