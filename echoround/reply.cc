#include "echoround/reply.h"

#include <algorithm>
#include <optional>

#include "echoround/address.h"
#include "echoround/callback.h"
#include "echoround/echo.h"
#include "echoround/platform/clock.h"
#include "echoround/platform/icmp_socket.h"

namespace echoround::internal {
namespace {

// True when the send time at the start of |data| lies within the cycle's send step and
// the receive time of its reply: a reply that carries another time is not this cycle's.
bool sentInCycle(const CycleEcho& echo, std::span<const std::uint8_t> data,
                 platform::WallTime received) {
  const std::int64_t sent = bytesToTime(data).time_since_epoch().count();
  return sent >= echo.sendStartNs && sent <= received.time_since_epoch().count();
}

// The round trip of target |i|'s reply |pkt| with echo data |data|, in a cycle whose
// wall clock did not step, or nothing when the send time in the data is not this
// cycle's. It ends when the kernel received the reply, where it says so (else now), and
// begins when the kernel sent the request, where it says so, else at the send time in
// the request's data, stamped right before the write.
std::optional<Duration> roundTrip(const CycleRecord& rec, std::size_t i, const packet& pkt,
                                  std::span<const std::uint8_t> data) {
  const platform::WallTime received = pkt.rxNs != platform::kNoRxTime
                                          ? platform::WallTime(Duration(pkt.rxNs))
                                          : platform::wallNow();
  if (!sentInCycle(rec.echo, data, received)) return std::nullopt;
  const std::int64_t sentNs = i < rec.sendNs.size() ? rec.sendNs[i] : kNoSendTime;
  const platform::WallTime sent = sentNs != kNoSendTime ? platform::WallTime(Duration(sentNs))
                                                        : bytesToTime(data);
  return rttBetween(received, sent);
}

// The same in a cycle whose wall clock stepped: on the monotonic clock. The send time in
// the data must be the very stamp the target's request was written with, which gives
// the monotonic time of the write; the kernel's stamps are put on the monotonic clock
// with the offset in force when each was made.
std::optional<Duration> steppedRoundTrip(const CycleRecord& rec, std::size_t i, const packet& pkt,
                                         std::span<const std::uint8_t> data) {
  if (i >= rec.stamps.size() || rec.stamps[i].monoNs == 0 ||
      bytesToTime(data).time_since_epoch().count() != rec.stamps[i].wallNs) {
    return std::nullopt;
  }
  const ClockLog& clock = *rec.echo.clock;
  const std::int64_t written = rec.stamps[i].monoNs;
  const std::int64_t sentNs = i < rec.sendNs.size() ? rec.sendNs[i] : kNoSendTime;
  const std::int64_t sent = sentNs != kNoSendTime ? clock.SendMono(sentNs, written) : written;
  const std::int64_t received = pkt.rxNs != platform::kNoRxTime
                                    ? clock.ReceiveMono(pkt.rxNs, sent, pkt.readMono)
                                    : platform::monoNs(platform::monoNow());
  return rttBetween(platform::WallTime(Duration(received)), platform::WallTime(Duration(sent)));
}

// The round trip of |reply| from target |i| when it is the target's own reply to this
// cycle's request, else nothing. A reply with another cycle's identifier or sequence
// number (another pinger's, a late one, or one forged for this target from another
// target's request), too short to hold a send time, or with a send time that no request
// of this cycle can have carried is not. A datagram socket's replies carry that socket's
// identifier.
std::optional<Duration> ownRoundTrip(const CycleConfig& cfg, const CycleRecord& rec, std::size_t i,
                                     const packet& pkt, const EchoReply& reply) {
  const bool ours = reply.id == rec.echo.ReplyID(pkt.socketID) &&
                    reply.seq == rec.echo.SeqFor(cfg.targets->targets()[i].key) &&
                    reply.data.size() >= kSendTimeSize;
  if (!ours) return std::nullopt;
  return rec.echo.clock != nullptr && rec.echo.clock->Stepped() ? steppedRoundTrip(rec, i, pkt, reply.data)
                                                                  : roundTrip(rec, i, pkt, reply.data);
}

}  // namespace

void report(const CycleConfig& cfg, std::size_t i, Duration rtt, const ReplyInfo& info) {
  const TargetTable::Target& target = cfg.targets->targets()[i];
  if (cfg.onRecv) {
    const IPAddress addr = addressOf(target.key);
    callBack([&] { cfg.onRecv(addr, rtt); });
  }
  if (cfg.onRecvTarget) callBack([&] { cfg.onRecvTarget(target.addr, rtt); });
  if (cfg.onRecvInfo) callBack([&] { cfg.onRecvInfo(target.addr, rtt, info); });
}

ReplyInfo replyInfoOf(const packet& pkt, std::span<const std::uint8_t> bytes,
                      std::span<const std::uint8_t> msg) {
  ReplyInfo info;
  info.TTL = pkt.hopLimit;
  // The whole datagram's length, less a header still in front of the message.
  const std::size_t skipped = bytes.size() - msg.size();
  const std::size_t whole = std::max<std::size_t>(pkt.length, bytes.size());
  info.Bytes = static_cast<std::int64_t>(whole - skipped);
  return info;
}

void procRecv(const CycleConfig& cfg, CycleRecord& rec, const packet& pkt,
              std::span<const std::uint8_t> bytes) {
  CycleStats& counts = rec.counts;
  const std::size_t target = cfg.targets->Find(pkt.from);
  if (target == TargetTable::kNone) {
    ++counts.NotTarget;
    return;
  }
  const bool v4 = pkt.from.isIPv4();
  const std::span<const std::uint8_t> msg = v4 ? ipv4Payload(bytes) : bytes;
  const std::optional<EchoReply> reply = parseEchoReply(msg, v4 ? kProtocolICMP : kProtocolICMPv6);
  if (!reply) {
    // Type, code and checksum make an ICMP message; an echo reply also needs its
    // identifier and sequence number.
    const bool replyType = !msg.empty() && msg[0] == (v4 ? kEchoReplyV4 : kEchoReplyV6);
    ++(msg.size() >= kICMPHeaderSize && !replyType ? counts.NotEchoReply : counts.Unreadable);
    return;
  }
  if (!rec.pending.Has(target)) {
    ++counts.Duplicate;
    // A further reply to the request of a target reported already, where one is wanted.
    if (cfg.onDuplicate && rec.pending.Reported(target)) {
      if (const std::optional<Duration> rtt = ownRoundTrip(cfg, rec, target, pkt, *reply))
        callBack([&] { cfg.onDuplicate(cfg.targets->targets()[target].addr, *rtt); });
    }
    return;
  }
  // A reply that is not the target's own does not end the wait for it. It counts as a
  // second reply unless the target is reported with it when the window ends.
  const std::optional<Duration> rtt = ownRoundTrip(cfg, rec, target, pkt, *reply);
  if (!rtt) {
    rec.pending.MarkForeign(target, replyInfoOf(pkt, bytes, msg));
    ++counts.Duplicate;
    return;
  }
  const Duration rttValue = *rtt;
  rec.pending.Take(target);
  ++counts.Reported;
  report(cfg, target, rttValue, replyInfoOf(pkt, bytes, msg));
}

}  // namespace echoround::internal
