// One cycle from Python: its settings, the run with the Python lock released (on a thread
// of its own, so that the calling thread can answer signals and stop requests), and its
// results as the Python class Cycle.
#ifndef ECHOROUND_PYTHON_CYCLE_H_
#define ECHOROUND_PYTHON_CYCLE_H_

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "echoround/echoround.h"
#include "python/target_set.h"

namespace echoround::python {

// The Pinger's settings for one cycle. The package gives every one (it holds their
// defaults) and has checked them.
struct CycleSettings {
  std::int64_t size;
  std::int64_t maxRTTNanos;  // INT64_MAX: a window that only stop() ends
  int sockets;               // 0 raw, 1 datagram, 2 raw then datagram
  std::string source, source6, interface;
  int ttl;
  int trafficClass;
  std::uint32_t mark;
};

// A stop() of the Pinger: ends its cycle, and, since a Pinger ignores a Stop() that comes
// before its cycle begins, is repeated by the waiting thread until the cycle has ended.
// Request() is called with the Python lock held (as are Begin() and End()).
class StopRequest {
 public:
  void Request(Pinger& p);
  void Begin(int wakeFd);  // a cycle starts; |wakeFd| is the waiting thread's eventfd
  void End();
  bool requested() const { return requested_.load(); }

 private:
  std::atomic<bool> requested_{false};
  std::atomic<int> wake_{-1};
};

// The results of one cycle (the Python class echoround.Cycle). The round trips are an
// array('d') filled while the cycle runs; the dict and the lists are built from it and
// the target set when first read.
class CycleResult {
 public:
  CycleResult(std::shared_ptr<const TargetSet> targets, std::size_t n, pybind11::object rtts,
              CycleStats stats, std::string socketKind)
      : targets_(std::move(targets)), n_(n), rtts_(std::move(rtts)), stats_(stats),
        socketKind_(std::move(socketKind)) {}

  pybind11::object Replies();
  pybind11::object Lost();
  pybind11::object Addresses();
  const pybind11::object& Rtts() const { return rtts_; }
  const CycleStats& Stats() const { return stats_; }
  const std::string& SocketKind() const { return socketKind_; }
  std::size_t Size() const { return n_; }

 private:
  pybind11::str text(std::size_t i) const;

  std::shared_ptr<const TargetSet> targets_;
  std::size_t n_;
  pybind11::object rtts_;
  CycleStats stats_;
  std::string socketKind_;
  pybind11::object replies_, lost_, addresses_;  // none until first read
};

// One cycle of |pinger| over the |targets| it was given (the first |targets->size()|).
// Run() is called with the Python lock held; it releases it until the cycle has ended.
class CycleRunner {
 public:
  CycleRunner(Pinger& pinger, std::shared_ptr<const TargetSet> targets, const CycleSettings& settings)
      : pinger_(pinger), targets_(std::move(targets)), settings_(settings) {}

  // Runs the cycle on a thread of its own that takes no signal. The calling thread waits;
  // when it is the main thread (|checkSignals|) it runs Python's signal handlers at once
  // when a signal arrives, and one that raises (KeyboardInterrupt) stops the cycle and
  // is raised when it has ended. |onReply| (or None) is called per reply with the Python
  // lock taken for it; what it raises stops the cycle and is raised likewise. With
  // |stopWhenComplete| the cycle ends as soon as every target has replied. Gives the
  // result, or sets |*err| to the cycle's error.
  pybind11::object Run(pybind11::object onReply, bool checkSignals, bool stopWhenComplete,
                       StopRequest* stop, Error* err);

 private:
  // The socket kind the cycle will open: raw_then_datagram is settled here, by the same
  // test the Pinger makes (is a raw socket refused for lack of privilege?), so that the
  // result can say which kind it was.
  SocketKind settleSockets() const;

  Pinger& pinger_;
  std::shared_ptr<const TargetSet> targets_;
  CycleSettings settings_;
};

// Defines the class Cycle in |m|.
void defineCycle(pybind11::module_& m);

}  // namespace echoround::python

#endif  // ECHOROUND_PYTHON_CYCLE_H_
