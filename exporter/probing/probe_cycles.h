// The cycles of /probe: probes that arrive together with the same settings share one
// cycle of one Pinger.
//
// A probe is a few echoes to one address, one after the other. Each echo joins the
// batch that is gathering for its settings (its socket settings, size and echo timeout)
// or opens one; a batch gathers for |gather|, then runs as one cycle on a thread of the
// pool. A reply hands its probe on at once: to its next echo, which joins the next
// batch, or back to the caller; the echo of a target that does not answer is lost when
// the cycle's window (its own echo timeout) ends. So a target that does not answer
// holds only its own probe: the others' echoes go on in other cycles meanwhile. When
// every target of a cycle has answered, the cycle ends and the next batch of its
// settings, which holds their next echoes, leaves at once.
//
// Probes in flight are bounded by a budget, and those of one client (connections.h's
// client key) by a share of it; the pool runs at most one cycle per probe in flight, and
// a worker that has had nothing to do for kWorkerIdle ends, but for a few spare ones.
// Thread-safe; Probe() blocks its caller for the probe's length.
#ifndef ECHOROUND_EXPORTER_PROBING_PROBE_CYCLES_H_
#define ECHOROUND_EXPORTER_PROBING_PROBE_CYCLES_H_

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <echoround/echoround.h>

#include "exporter/base/mutex.h"
#include "exporter/probing/prober.h"

namespace echoround::exporter {

using ProbeClock = std::chrono::steady_clock;

// A worker of the pool without a cycle for this long ends, unless it is one of the last
// kSpareWorkers idle ones: a burst of probes of targets that do not answer (a thread
// each for their timeouts) leaves no thousand threads behind.
constexpr std::chrono::seconds kWorkerIdle{10};
constexpr std::size_t kSpareWorkers = 2;

// One echo of a probe as it went.
struct ProbeEcho {
  ProbeClock::time_point queued;  // when it joined its batch
  ProbeClock::time_point cycle;   // when its cycle started
  Duration rtt{-1};               // its round trip; negative: lost
  ProbeClock::time_point answered;  // when its reply was processed
  std::size_t cycleTargets = 0;   // the targets of its cycle
  int hopLimit = -1;              // its reply's TTL or hop limit; -1: none
  std::string error;              // the cycle's error or the request's write error
};

struct ProbeOutcome {
  std::vector<ProbeEcho> echoes;
};

struct ProbeCycleLimits {
  unsigned inFlight = 256;   // probes at once
  unsigned perClient = 64;   // probes at once of one client
  std::chrono::microseconds gather{5'000};
};

class ProbeCycles {
 public:
  explicit ProbeCycles(ProbeCycleLimits limits);
  ~ProbeCycles();  // Ends the probes in flight with what they have; joins the pool.
  ProbeCycles(const ProbeCycles&) = delete;  // Owns threads.
  ProbeCycles& operator=(const ProbeCycles&) = delete;

  enum class Result { kDone, kBusy, kClientBusy };

  // Sends up to |echoes| echoes to |addr| with the settings of |key| (its timeout is the
  // echo timeout; its interval is not used), one after the other, while the next one's
  // timeout still ends by |deadline|. kBusy or kClientBusy at once when the budget or
  // |client|'s share of it is taken; otherwise blocks until the echoes are done.
  Result Probe(const std::string& client, const ProbeKey& key, const IPAddress& addr,
               int echoes, ProbeClock::time_point deadline, ProbeOutcome* out) EXCLUDES(mu_);

  const ProbeCycleLimits& limits() const { return limits_; }

 private:
  struct Job;
  struct Batch;

  // Puts |job|'s next echo into the gathering batch of its settings, or opens one.
  void enqueueLocked(const std::shared_ptr<Job>& job, ProbeClock::time_point now) REQUIRES(mu_);
  // After an echo: the next one, or the probe is done.
  void advanceLocked(const std::shared_ptr<Job>& job, ProbeClock::time_point now) REQUIRES(mu_);
  // A worker's loop; |self| is its key in workers_.
  void work(std::size_t self) EXCLUDES(mu_);
  // Joins the workers that retired (their loop has ended or is about to).
  void reap() EXCLUDES(mu_);
  struct Cycle;
  // Runs |batch| as one cycle of a Pinger of its settings, its targets' probes handed on
  // as their replies come and the rest at its end.
  void runCycle(Batch& batch) EXCLUDES(mu_);
  // The steps of a cycle: its start stamped on its echoes; a target's first own reply
  // (true when it is one), which hands its probes on; a request's write error; its end,
  // which hands on the probes that got no reply and, when every target answered, lets
  // the next batch of its settings leave at once.
  void started(const Batch& batch, std::size_t targets) EXCLUDES(mu_);
  bool onReply(Cycle* cycle, const IPAddress* target, Duration rtt, const ReplyInfo& info) EXCLUDES(mu_);
  void onSendError(const Cycle& cycle, const IPAddress& target, const Error& err) EXCLUDES(mu_);
  void ended(const Batch& batch, const Cycle& cycle, const Error& err) EXCLUDES(mu_);

  const ProbeCycleLimits limits_;
  // No Pinger runs, and nothing waits but on a CondVar, with mu_ held.
  Mutex mu_;
  CondVar work_;  // a batch opened or is due, or stopping
  CondVar done_;  // a probe is done
  bool stop_ GUARDED_BY(mu_) = false;
  unsigned inFlight_ GUARDED_BY(mu_) = 0;
  std::map<std::string, unsigned> perClient_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Batch>> open_ GUARDED_BY(mu_);  // gathering, one per key
  std::size_t idle_ GUARDED_BY(mu_) = 0;                      // workers without a cycle
  bool timer_ GUARDED_BY(mu_) = false;  // a worker waits for the earliest batch's time
  std::map<std::size_t, std::thread> workers_ GUARDED_BY(mu_);
  std::size_t nextWorker_ GUARDED_BY(mu_) = 0;
  std::vector<std::size_t> retired_ GUARDED_BY(mu_);  // to be joined
};

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_PROBING_PROBE_CYCLES_H_
