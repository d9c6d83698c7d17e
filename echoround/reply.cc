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
    return;
  }
  // The round trip ends when the kernel received the reply, where it says so.
  const platform::WallTime received = pkt.rxNs != platform::kNoRxTime
                                          ? platform::WallTime(Duration(pkt.rxNs))
                                          : platform::wallNow();
  // A reply with another cycle's identifier or sequence number (another pinger's, a
  // late one, or one forged for this target from another target's request), too short
  // to hold a send time, or with a send time that no request of this cycle can have
  // carried (before the send step began, or after the reply came) does not end the wait
  // for the target's own reply. It counts as a second reply unless the target is
  // reported with it when the window ends. A datagram socket's replies carry that
  // socket's identifier.
  if (reply->id != rec.echo.ReplyID(pkt.socketID) ||
      reply->seq != rec.echo.SeqFor(cfg.targets->targets()[target].key) ||
      reply->data.size() < kSendTimeSize || !sentInCycle(rec.echo, reply->data, received)) {
    rec.pending.MarkForeign(target, replyInfoOf(pkt, bytes, msg));
    ++counts.Duplicate;
    return;
  }
  // It begins when the kernel sent the request, where it says so, else at the send time
  // in the request's data, stamped right before the write.
  const std::int64_t sentNs = target < rec.sendNs.size() ? rec.sendNs[target] : kNoSendTime;
  const platform::WallTime sent = sentNs != kNoSendTime ? platform::WallTime(Duration(sentNs))
                                                        : bytesToTime(reply->data);
  const Duration rtt = rttBetween(received, sent);
  rec.pending.Take(target);
  ++counts.Reported;
  report(cfg, target, rtt, replyInfoOf(pkt, bytes, msg));
}

}  // namespace echoround::internal
