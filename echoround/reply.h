// Reply processing, on the cycle driver's thread: matches one received packet against the
// cycle's targets and echo numbers, counts it, and reports a target's first own reply
// through OnRecv, OnRecvTarget and OnRecvInfo, and its further ones through OnDuplicate. Called by the cycle driver's wait window; tests, the
// benchmarks and a fuzz target call it on packets of their own.
#ifndef ECHOROUND_REPLY_H_
#define ECHOROUND_REPLY_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "echoround/cycle_config.h"
#include "echoround/cycle_record.h"
#include "echoround/echoround.h"
#include "echoround/packet_queue.h"

namespace echoround::internal {

// Processes one received packet: reports the first echo reply of a pending target and
// takes it out of |rec|'s pending targets, and a further own reply of a reported target
// to OnDuplicate; counts the packet in |rec|'s counts. |bytes|
// is what the datagram carried (behind the IPv4 header). A callback's exception passes
// through as a CallbackException.
void procRecv(const CycleConfig& cfg, CycleRecord& rec, const packet& pkt,
              std::span<const std::uint8_t> bytes);

// Reports target |i| of |cfg|'s table with |rtt|: to OnRecv with its address as a socket
// gives a source, then to OnRecvTarget with the record that was added, then to
// OnRecvInfo with that record and |info|.
void report(const CycleConfig& cfg, std::size_t i, Duration rtt, const ReplyInfo& info);

// What |pkt|, whose ICMP message is |msg| (of the bytes it carried), says besides its
// round trip.
ReplyInfo replyInfoOf(const packet& pkt, std::span<const std::uint8_t> bytes,
                      std::span<const std::uint8_t> msg);

}  // namespace echoround::internal

#endif  // ECHOROUND_REPLY_H_
