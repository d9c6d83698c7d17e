// The send step of a cycle: one echo request to every target whose family has a socket,
// written by a group of writers that all end within the step. Called by the cycle driver
// on Run()'s thread, after its receivers have started; tests call it on fake sockets.
#ifndef ECHOROUND_SEND_H_
#define ECHOROUND_SEND_H_

#include <cstddef>
#include <span>

#include "echoround/cycle_config.h"
#include "echoround/cycle_record.h"
#include "echoround/echoround.h"
#include "echoround/platform/icmp_socket.h"

namespace echoround::internal {

// Requests handed to a writer at a time, and written by one system call where the
// kernel gives their transmit times. Elsewhere each request is stamped right before its
// system call, so the later ones of a batch would carry the time the earlier ones took
// (on loopback the kernel answers each within the call): one per call keeps the round
// trip true there, at the price of a system call per request.
inline constexpr std::size_t kWriteTask = 16;
inline constexpr std::size_t kSendBatch = 1;
static_assert(kWriteTask % kSendBatch == 0);
// Writer threads of one send step, and the requests waiting for a writer per thread
// that is started: below that backlog the calling thread writes them sooner than a
// thread would start.
inline constexpr std::size_t kMaxWriters = 7;
static_assert(kMaxWriters < platform::kWriteLanes, "a lane per writer thread and the caller");
inline constexpr std::size_t kWriterBacklog = 256;

// The most write lanes (the caller's and one per writer thread) that a send step to
// |targets| targets can use: a writer thread starts only once its share of the backlog
// waits, and the last task of each family may be short.
constexpr std::size_t writeLanes(std::size_t targets) {
  const std::size_t threads = (targets + 2 * kWriteTask) / kWriterBacklog;
  return 1 + (threads < kMaxWriters ? threads : kMaxWriters);
}

// The sockets that the send step writes through, per family: none (no target of the
// family has a socket), one that serves every lane, or one per lane, lane k writing
// through socket k modulo their number.
struct SendSockets {
  std::span<platform::ICMPSocket* const> v4, v6;
};

// Draws the cycle's echo numbers (into the Pinger and |rec|'s echo) and sends one echo
// request to every target of |cfg| whose family has a socket. Fills |rec|'s pending
// targets and write counts, and hands each failed write to OnSendError. Gives the error
// of a request that cannot be encoded (nothing is sent then).
Error sendICMP(Pinger& p, const CycleConfig& cfg, const SendSockets& conns, CycleRecord* rec);
// The same with one socket per family for every lane (either may be null).
Error sendICMP(Pinger& p, const CycleConfig& cfg, platform::ICMPSocket* conn4,
               platform::ICMPSocket* conn6, CycleRecord* rec);

}  // namespace echoround::internal

#endif  // ECHOROUND_SEND_H_
