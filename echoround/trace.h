// Trace lines: every trace point of a cycle with its text, and the writer that puts a
// line on standard error while a Pinger's Debug is on. Reached from the cycle driver,
// the send step and its writers, and the receivers; never while the Pinger's mu is held.
#ifndef ECHOROUND_TRACE_H_
#define ECHOROUND_TRACE_H_

#include <cstdint>
#include <string_view>

#include "echoround/echoround.h"

namespace echoround::internal {

// The trace points, in the order a cycle reaches them per thread. Their texts are in the
// table of trace.cc.
enum class Trace : std::uint8_t {
  // The cycle driver.
  kRunStart,
  kRunCallRecv,
  kRunCallSend,
  kRunPacket,
  kRunRecvDone,
  kRunStopRecv,
  kRunWaitRecv,
  kRunDone,  // also when an opening fails, the driver's last line then
  kRunEnd,
  // The send step and its writers.
  kSendStart,
  kSendInvoke,
  kSendWriteEnd,
  kSendEnd,
  // A receiver.
  kRecvStart,
  kRecvStop,
  kRecvReadStart,
  kRecvReadEnd,
  kRecvTimeout,
  kRecvOpError,  // with the read's error
  kRecvDone,
  kRecvOffer,
  kRecvLeave,
};

// The text of |point|, as its trace line gives it.
std::string_view traceText(Trace point);

// Writes the trace line of |point| (with |err|'s text after it) when Debug is on. With
// Debug off it costs one atomic read.
void debugln(Pinger& p, Trace point);
void debugln(Pinger& p, Trace point, const Error& err);

// Writes one line "YYYY/MM/DD HH:MM:SS <text>[ <detail>]\n" to standard error with a
// single write, under the process-wide logger's own lock.
void logLine(std::string_view text, std::string_view detail);

}  // namespace echoround::internal

#endif  // ECHOROUND_TRACE_H_
