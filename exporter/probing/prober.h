// The probers: one Prober for each set of probe settings, a thread that runs a ping
// cycle every interval with one Pinger for the targets of every group with those
// settings, and records each target's outcome into its group's TargetTable.
//
// Groups that differ only in their hosts and labels share a Pinger and its cycle: their
// raw sockets would otherwise each read every reply of the host, and each group would
// cost a thread. Their series stay per group.
#ifndef ECHOROUND_EXPORTER_PROBING_PROBER_H_
#define ECHOROUND_EXPORTER_PROBING_PROBER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <echoround/echoround.h>

#include "exporter/base/mutex.h"
#include "exporter/config/config.h"
#include "exporter/state/state.h"

namespace echoround::exporter {

class Prober;

// The settings a Pinger and its cycle are made of; groups with equal keys share one.
struct ProbeKey {
  Millis interval{0};
  Millis timeout{0};
  std::int64_t packetSize = 0;
  std::string source, source6, interface;
  int ttl = 0;
  int trafficClass = -1;
  std::uint32_t mark = 0;
  SocketKind sockets = kDefaultSockets;
  bool dontFragment = false;

  static ProbeKey Of(const GroupConfig& g);
  bool operator==(const ProbeKey&) const = default;
};

// What one Pinger of a configuration may ping, for each Pinger the configuration makes:
// whether it has IPv4 and whether IPv6 targets (a name may give either), how many
// targets at most (the groups' of its settings, before the shard filter; a name counts
// once), and its kind of socket.
struct ProbeFamilies {
  bool ipv4 = false;
  bool ipv6 = false;
  std::uint64_t targets = 0;
  SocketKind sockets = kDefaultSockets;
};
std::vector<ProbeFamilies> probeFamilies(const Config& config);

// Sets the socket settings (source addresses, interface, TTL, traffic class, mark,
// socket kind, don't-fragment) of a group, or of a set of groups, on |pinger|.
void applySocketSettings(const ProbeKey& k, Pinger* pinger);
void applySocketSettings(const GroupConfig& g, Pinger* pinger);

// Where a group's published snapshot lives: written by the exporter (a new layout) and
// by the prober (a widened table), both with the exporter's accountMu held once probers
// run, read by scrapes.
class GroupSlot {
 public:
  std::shared_ptr<const GroupSnapshot> Get() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return snap_;
  }
  // Called with accountMu held once a prober records the group: GetWithAccountLock()
  // relies on it.
  void Set(std::shared_ptr<const GroupSnapshot> s) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    snap_ = std::move(s);
  }
  // The snapshot for the prober's recording, which holds accountMu: no Set() can run
  // meanwhile, so it is read without this slot's lock and without a copy (readers'
  // copies only read the pointer too). Good while accountMu is held.
  const GroupSnapshot* GetWithAccountLock() const NO_THREAD_SAFETY_ANALYSIS { return snap_.get(); }

 private:
  mutable Mutex mu_;
  std::shared_ptr<const GroupSnapshot> snap_ GUARDED_BY(mu_);
};

// One group as its prober records it: the per-target figures into its table, the
// series that stand for many targets into those of the slot's snapshot (which has the
// same table).
struct ProbeGroup {
  std::shared_ptr<GroupSlot> slot;
  std::shared_ptr<TargetTable> table;
  std::shared_ptr<GroupStats> stats;
  std::string name;
  std::shared_ptr<HopLimits> hopLimits;  // the slot's snapshot's, where the group has them
};

// What a prober pings: its groups, and one Pinger for all their targets. Built away
// from the prober (it may take a while for many targets) and handed over whole.
struct ProbeLayout {
  ProbeKey key;
  std::vector<ProbeGroup> groups;
  std::unique_ptr<Pinger> pinger;
  // Each group's records as one range of the layout's target numbers.
  struct Range {
    const IPAddress* base = nullptr;
    std::size_t count = 0;
    std::uint32_t group = 0;
    std::uint32_t first = 0;  // target number of the range's first record
  };
  std::vector<Range> ranges;  // by base
  std::uint32_t total = 0;
  std::size_t addresses = 0;  // the Pinger's targets
  // The targets whose address a target before them has (two groups, two names, a
  // literal inside a prefix: one request, and its outcome counts for each), as pairs of
  // a target and the next one with its address, sorted: few in most layouts.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sameAddress;
  // The next target with the address of target |t|, or kNoTarget.
  std::uint32_t nextSame(std::uint32_t t) const;
  static constexpr std::uint32_t kNoTarget = UINT32_MAX;
  std::vector<std::uint32_t> groupFirst;  // target number of each group's first target
  bool hopLimits = false;  // a group has HopLimits: the cycles take each reply's details
  // The prober whose callbacks the Pinger has, set at the layout's first cycle on its
  // thread: a layout is handed to one prober, whose thread alone runs its Pinger.
  const Prober* callbacksOf = nullptr;
};

// Builds the layout of |groups| with |key|: a Pinger with every address once.
std::shared_ptr<ProbeLayout> buildProbeLayout(const ProbeKey& key, std::vector<ProbeGroup> groups);

// Called with the Pinger of each layout that buildProbeLayout() makes, before any cycle
// of it: the seam where tests put a network of their own under the probers. None in the
// program; set it before any prober or Exporter runs.
void setNewPingerHook(std::function<void(Pinger&)> hook);

// Counters are 32 bits wide until a group has run this many cycles (497 days at the
// shortest interval, 10 ms); no counter can pass its group's cycles.
constexpr std::uint64_t kNarrowCycles = UINT32_MAX - 1;

class Prober {
 public:
  // Starts the thread on |layout|; the first cycle starts right away. |accountMu|
  // guards every prober's recording into the tables (the exporter holds it while it
  // changes layouts).
  Prober(std::shared_ptr<ProbeLayout> layout, Mutex& accountMu);
  ~Prober();  // Stops and joins.
  Prober(const Prober&) = delete;  // Owns a thread.
  Prober& operator=(const Prober&) = delete;

  // Hands over a new layout (the caller holds accountMu): the running cycle goes on and
  // is recorded for the groups that the new layout has with the same table, not for the
  // others, whose tables are not its targets' any more; the next cycle uses the new
  // layout. Null retires the prober: it records and starts no cycle more, and Stop() is
  // to follow.
  void UpdateLocked(std::shared_ptr<ProbeLayout> layout);
  // The current layout's groups (the caller holds accountMu).
  const std::vector<ProbeGroup>& GroupsLocked() const;

  // Asks the thread to end: a running cycle is cut short (Pinger::Stop) and not counted,
  // a wait between cycles ends at once. Any thread; does not wait.
  void Stop() EXCLUDES(mu_);
  void Join();

 private:
  // What running a cycle's Pinger gives the steps after it.
  struct CycleRun {
    Error err;
    std::chrono::steady_clock::time_point start, end;
  };

  void loop() EXCLUDES(mu_);
  // Until |t|, or until Stop() raised wake_ (or earlier: the caller looks again); true
  // when the wait ran until |t|.
  bool sleepUntil(std::chrono::steady_clock::time_point t);
  // One cycle of |layout|, in these steps: begin (the per-target outcomes cleared, the
  // Pinger's callbacks set at the layout's first cycle), run the Pinger, record the
  // outcomes, release the memory a large cycle took, log what changed.
  void runCycle(const std::shared_ptr<ProbeLayout>& layout, std::uint64_t epoch) EXCLUDES(mu_);
  void beginCycle(ProbeLayout& layout);
  // Runs the Pinger's cycle, which Stop() can cut short; false when stopping (the cycle,
  // if any ran, is not counted).
  bool runPinger(ProbeLayout& layout, CycleRun* run) EXCLUDES(mu_);
  // Records the cycle into the tables under accountMu_ (accountLocked); false when it
  // counted for no group.
  bool recordCycle(ProbeLayout& layout, std::uint64_t epoch, const CycleRun& run);
  void releaseCycleMemory(const ProbeLayout& layout);
  // Logs a change of the cycles' outcome and, once for each kind, failed writes.
  void logCycleOutcome(const ProbeLayout& layout, const Error& err);
  // A reply to |record|; |hopLimit| is its TTL or hop limit where the cycle takes them.
  void onRecv(const ProbeLayout& layout, const IPAddress* record, Duration rtt, int hopLimit);
  void onSendError(const ProbeLayout& layout, const IPAddress& record, const Error& err);
  void onDuplicate(const ProbeLayout& layout, const IPAddress* record);
  // Records the cycle's outcomes into the layout's tables (after a change of layout,
  // those that the new one has) and marks the groups it recorded in cycleRecorded_;
  // false when it recorded none. With accountMu_ held.
  bool accountLocked(ProbeLayout& layout, std::uint64_t epoch, const CycleStats& cs,
                     std::int64_t cycleNs, std::int64_t sendNs, bool overrun);

  // The exporter's; it is held around every use of current_ and epoch_ (the analysis
  // cannot tell that the caller's lock of UpdateLocked() is this one, so they carry no
  // annotation).
  Mutex& accountMu_;
  std::shared_ptr<ProbeLayout> current_;
  std::uint64_t epoch_ = 0;  // counts layout changes

  // Nothing waits or calls out with mu_ held.
  mutable Mutex mu_;
  // Raised by Stop(), after stopping_ is set, and never lowered: ends the thread's wait
  // between cycles, a futex wait on this word. The wait is the one system call, where a
  // condition variable's also takes the mutex again at every cycle.
  std::atomic<std::uint32_t> wake_{0};
  bool stopping_ GUARDED_BY(mu_) = false;
  Pinger* running_ GUARDED_BY(mu_) = nullptr;  // the Pinger while its Run() runs

  // The thread only.
  std::chrono::steady_clock::time_point idleAt_;  // when this cycle's window ended, if it did
  std::vector<std::int64_t> cycleRTT_;     // this cycle's outcome per target number
  std::vector<std::int16_t> cycleHopLimit_;  // with hopLimits: its reply's TTL per target number
  std::vector<std::uint64_t> cycleWriteErrors_;  // this cycle's failed writes per group
  // This cycle's duplicate replies: target numbers with their count, in the order they
  // came (a target's run of them in one entry). Sparse, as most cycles have none.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cycleDuplicates_;
  std::vector<Error> cycleWriteError_;           // each group's first failed write
  bool cycleWriteFailed_ = false;                // a write failed since they were cleared
  std::vector<std::uint8_t> cycleRecorded_;      // the groups the cycle counted for
  // Write errors logged already, by group and errno.
  std::set<std::pair<std::string, int>> loggedWriteErrnos_;

  std::thread thread_;
};

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_PROBING_PROBER_H_
