// The state of a Pinger that its user does not touch (Pinger::State), and the library's
// way in to it. Used by the library's own files and by its tests; not installed. What a
// cycle reads of it, it reads once at the start of Run() into its CycleConfig.
#ifndef ECHOROUND_PINGER_INTERNAL_H_
#define ECHOROUND_PINGER_INTERNAL_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "echoround/cycle_control.h"
#include "echoround/cycle_record.h"
#include "echoround/echo_numbers.h"
#include "echoround/echoround.h"
#include "echoround/platform/mutex.h"
#include "echoround/platform/open_socket.h"
#include "echoround/platform/thread_annotations.h"
#include "echoround/receiver.h"
#include "echoround/target_table.h"

namespace echoround {

struct Pinger::State {
  // Guards the members below, the contexts' errors and the trace switch. Not
  // re-entrant. No socket call, wait or callback runs while it is held.
  platform::Mutex mu;
  std::int64_t id GUARDED_BY(mu) = 0;   // echo identifier of the current send step
  std::int64_t seq GUARDED_BY(mu) = 0;  // echo sequence number of the current send step
  std::shared_ptr<internal::TargetTable> addrs GUARDED_BY(mu) =
      std::make_shared<internal::TargetTable>();
  // Targets that can have no key, kept by address text: of no family, or scoped without
  // a zone or with one that names no interface. They get no request; each cycle hands
  // the scoped ones to OnSendError.
  std::map<std::string, std::shared_ptr<const IPAddress>> unkeyed GUARDED_BY(mu);
  bool hasIPv4 GUARDED_BY(mu) = false;  // a target with a 4-byte form was added
  bool hasIPv6 GUARDED_BY(mu) = false;  // a 16-byte target without one was added
  std::shared_ptr<internal::context> ctx GUARDED_BY(mu);  // the latest Run()'s context
  CycleStats stats GUARDED_BY(mu);  // the latest cycle's counts, for Stats()

  // Where the cycles' sockets come from (each cycle takes it into its configuration);
  // tests put a fake in place.
  platform::Net* net = &platform::systemNet();
  // Whether a Run() is in progress, and Stop()'s request to end it.
  internal::CycleControl control;
  // The Pinger's own secret, from which each send step (on Run()'s thread, one at a time)
  // takes its cycle's secret, and the number of send steps so far.
  internal::CycleSecret secret = internal::drawCycleSecret();
  std::uint64_t sendSteps = 0;
  // What the cycles keep from one to the next, so that a small cycle allocates little;
  // only Run()'s thread touches them, one cycle at a time. The room of the own reads of
  // their socket, made by the first cycle that needs it; the cycle's record, with the
  // room of its per-target vectors while the target set is small; each family's echo
  // request, built anew by each send step.
  std::unique_ptr<internal::OwnReadRoom> ownRead;
  internal::CycleRecord record;
  std::vector<std::uint8_t> request4, request6;
};

// Gives the library's own files and its tests the state of a Pinger.
class PingerAccess {
 public:
  using State = Pinger::State;
  static State& of(Pinger& p) { return *p.state; }
};

}  // namespace echoround

namespace echoround::internal {

using PingerState = PingerAccess::State;
inline PingerState& stateOf(Pinger& p) { return PingerAccess::of(p); }

}  // namespace echoround::internal

#endif  // ECHOROUND_PINGER_INTERNAL_H_
