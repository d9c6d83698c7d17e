// Reply processing on fuzz bytes as one received datagram of up to 512 bytes. The first
// fuzz byte picks the source (targets and non-targets, IPv4, IPv6, a zoned and a mapped
// address, one of no family), whether the read's IPv4 header removal runs on the bytes
// first, whether the cycle's identifier and sequence number are 0, whether OnRecv is set,
// whether the kernel gave a receive time and whether each target has a sequence number
// of its own (from a fixed secret); the rest is the datagram.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "echoround/address.h"
#include "echoround/echo.h"
#include "echoround/echoround.h"
#include "echoround/cycle_config.h"
#include "echoround/cycle_record.h"
#include "echoround/pinger_internal.h"
#include "echoround/receiver.h"
#include "echoround/reply.h"
#include "fuzz/fuzz_check.h"

namespace {

using echoround::Duration;
using echoround::IPAddress;
namespace internal = echoround::internal;

constexpr std::uint16_t kID = 0x1234;
constexpr std::uint16_t kSeq = 0xbeef;

struct Source {
  IPAddress addr;
  bool target;
};

const Source kSources[8] = {
    {{{192, 0, 2, 1}, ""}, true},
    {{{192, 0, 2, 99}, ""}, false},
    {{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, ""}, true},
    {{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99}, ""}, false},
    {{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "lo"}, true},
    {{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, ""}, false},
    {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 7}, ""}, true},
    {{{192, 0, 2}, ""}, false},
};

struct Report {
  std::string addr;
  Duration rtt;
};

// One pinger for the whole run; its targets never change.
struct Fixture {
  std::unique_ptr<echoround::Pinger> p = echoround::NewPinger();
  std::vector<Report> reports;

  Fixture() {
    for (const Source& s : kSources) {
      if (!s.target) continue;
      IPAddress a = s.addr;
      if (a.ip.size() == 16 && echoround::isIPv4(a.ip)) a.ip.erase(a.ip.begin(), a.ip.end() - 4);
      p->AddIPAddr(std::make_shared<const IPAddress>(std::move(a)));
    }
  }

  // A cycle of every target, reporting to |reports| when |onRecv|.
  internal::CycleConfig newCycle(bool onRecv) {
    reports.clear();
    p->OnRecv = nullptr;
    if (onRecv) {
      p->OnRecv = [this](const IPAddress& a, Duration rtt) { reports.push_back({a.String(), rtt}); };
    }
    internal::CycleConfig cfg;
    if (internal::makeCycleConfig(*p, &cfg)) std::abort();
    return cfg;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static Fixture f;
  const std::uint8_t pick = data[0];
  const Source& src = kSources[pick & 7];
  const bool removeHeader = (pick & 0x08) != 0;
  const bool zeroIDs = (pick & 0x10) != 0;
  const bool onRecv = (pick & 0x20) == 0;
  const bool rxTime = (pick & 0x40) != 0;
  const bool keyed = (pick & 0x80) != 0;

  std::vector<std::uint8_t> bytes(data + 1, data + std::min(size, internal::kRecvBufferSize + 1));
  if (removeHeader) bytes.resize(bytes.size() - echoround::removeIPv4Header(bytes));
  internal::packet pkt;
  const std::optional<echoround::AddrKey> key = echoround::keyOf(src.addr);
  if (!key) return 0;  // a source of no family never comes from a socket
  pkt.from = *key;
  pkt.rxNs = rxTime ? 1 : echoround::platform::kNoRxTime;
  pkt.len = static_cast<std::uint32_t>(bytes.size());

  const std::uint16_t id = zeroIDs ? 0 : kID;
  const std::uint16_t seq = zeroIDs ? 0 : kSeq;
  const internal::CycleConfig cfg = f.newCycle(onRecv);
  internal::CycleRecord rec;
  rec.echo.id = id;
  rec.echo.seq = seq;
  rec.echo.keyed = keyed;
  rec.echo.secret = {0x0123456789abcdefULL, 0xfedcba9876543210ULL};
  // What the target's own reply carries, and the latest receive time it can have.
  const std::uint16_t ownSeq = rec.echo.SeqFor(pkt.from);
  internal::Pending& pending = rec.pending;
  pending = internal::Pending(cfg.targets->size());
  for (std::size_t i = 0; i < cfg.targets->size(); ++i) pending.Add(i);
  const std::size_t before = pending.size();
  internal::procRecv(cfg, rec, pkt, bytes);
  const std::int64_t latest =
      rxTime ? pkt.rxNs : echoround::platform::wallNow().time_since_epoch().count();

  FUZZ_CHECK(f.reports.size() <= 1);
  FUZZ_CHECK(pending.size() + 1 >= before);
  const std::size_t target = cfg.targets->Find(pkt.from);
  const bool v4 = pkt.from.isIPv4();
  const auto msg = v4 ? echoround::ipv4Payload(bytes) : std::span<const std::uint8_t>(bytes);
  const auto reply = echoround::parseEchoReply(msg, v4 ? echoround::kProtocolICMP : echoround::kProtocolICMPv6);
  if (pending.size() == before) {
    FUZZ_CHECK(f.reports.empty());
    // Kept waiting with a reply of the target's own: only when it is not this cycle's.
    if (!pending.OnlyForeign().empty()) {
      FUZZ_CHECK(src.target && reply);
      FUZZ_CHECK(reply->id != id || reply->seq != ownSeq ||
                 reply->data.size() < echoround::kSendTimeSize ||
                 echoround::bytesToTime(reply->data).time_since_epoch().count() > latest);
    }
    return 0;
  }
  // Taken out of pending: only a target, only for its own echo reply with a send time.
  FUZZ_CHECK(src.target);
  FUZZ_CHECK(target != internal::TargetTable::kNone && !pending.Has(target));
  FUZZ_CHECK(reply);
  FUZZ_CHECK(reply->id == id && reply->seq == ownSeq);
  FUZZ_CHECK(reply->data.size() >= echoround::kSendTimeSize);
  FUZZ_CHECK(echoround::bytesToTime(reply->data).time_since_epoch().count() <= latest);
  if (onRecv) {
    FUZZ_CHECK(f.reports.size() == 1);
    FUZZ_CHECK(f.reports[0].addr == echoround::addressOf(pkt.from).String());
  } else {
    FUZZ_CHECK(f.reports.empty());
  }

  // The same datagram again in this cycle: the target was reported already.
  f.reports.clear();
  const std::size_t after = pending.size();
  internal::procRecv(cfg, rec, pkt, bytes);
  FUZZ_CHECK(f.reports.empty() && pending.size() == after);
  return 0;
}
