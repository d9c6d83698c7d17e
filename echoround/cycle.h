// The cycle driver: one whole ping cycle on Run()'s thread. It opens the sockets (and
// decides which kind to fall back to), starts the receivers, calls the send step, runs
// the wait window with reply processing, ends the receivers, and publishes the cycle's
// record once. Called by Pinger::Run() only.
#ifndef ECHOROUND_CYCLE_H_
#define ECHOROUND_CYCLE_H_

#include <cstddef>
#include <exception>

#include "echoround/cycle_config.h"
#include "echoround/cycle_control.h"
#include "echoround/cycle_record.h"
#include "echoround/echoround.h"
#include "echoround/platform/socket_spec.h"

namespace echoround::internal {

// Runs the cycle of |cfg| and publishes its outcome in |ctx|, the pinger context of this
// Run(). Gives the exception a callback threw, if any, for Run() to rethrow.
std::exception_ptr run(Pinger& p, const CycleConfig& cfg, context& ctx);

// The most descriptors a running cycle of |targets| targets holds per family whose first
// socket opened as |type|: the lanes' sockets that the cycle opens and their receivers'
// wake-up descriptors.
std::size_t descriptorsPerFamily(platform::SocketType type, std::size_t targets);

// The one place where a Run()'s outcome is stored: |rec|'s error in |ctx| (for Err()) and
// its counts for Stats(); then |ctx|'s done is raised. A cycle that ran marks that moment
// with a trace line; a Run() refused before its cycle began writes none.
void publish(Pinger& p, context& ctx, const CycleRecord& rec, bool cycleRan);

}  // namespace echoround::internal

#endif  // ECHOROUND_CYCLE_H_
