// Reply processing on fuzz bytes as one received 512-byte buffer. The first fuzz byte
// picks the source (targets and non-targets, IPv4, IPv6, a zoned and a mapped address,
// one of no family), whether the read's IPv4 header removal runs on the buffer first,
// whether the cycle's identifier and sequence number are 0, and whether OnRecv is set;
// the rest is the buffer, cut or padded with zeros to 512 bytes.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "echoround/address.h"
#include "echoround/echo.h"
#include "echoround/echoround.h"
#include "echoround/pinger_internal.h"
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

  // Every target awaits a reply, with the cycle's identifier and sequence number.
  internal::pendingMap newCycle(std::uint16_t id, std::uint16_t seq, bool onRecv) {
    reports.clear();
    p->OnRecv = nullptr;
    if (onRecv) {
      p->OnRecv = [this](const IPAddress& a, Duration rtt) { reports.push_back({a.String(), rtt}); };
    }
    internal::pendingMap pending;
    auto& s = internal::stateOf(*p);
    echoround::platform::MutexLock lock(&s.mu);
    s.id = id;
    s.seq = seq;
    for (const auto& [key, addr] : s.addrs) pending.emplace(key, addr);
    return pending;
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

  internal::packet pkt;
  pkt.bytes.assign(data + 1, data + std::min(size, internal::kRecvBufferSize + 1));
  pkt.bytes.resize(internal::kRecvBufferSize, 0);
  if (removeHeader) echoround::removeIPv4Header(pkt.bytes);
  pkt.addr = src.addr;
  const std::string key = src.addr.String();

  const std::uint16_t id = zeroIDs ? 0 : kID;
  const std::uint16_t seq = zeroIDs ? 0 : kSeq;
  internal::pendingMap pending = f.newCycle(id, seq, onRecv);
  const std::size_t before = pending.size();
  internal::procRecv(*f.p, pkt, pending);

  FUZZ_CHECK(f.reports.size() <= 1);
  FUZZ_CHECK(pending.size() + 1 >= before);
  if (pending.size() == before) {
    FUZZ_CHECK(f.reports.empty());
    return 0;
  }
  // Taken out of pending: only a target, only for an echo reply of its family.
  FUZZ_CHECK(src.target);
  FUZZ_CHECK(!pending.count(key));
  const bool v4 = echoround::isIPv4(src.addr.ip);
  const auto msg = v4 ? echoround::ipv4Payload(pkt.bytes) : std::span<const std::uint8_t>(pkt.bytes);
  const auto reply = echoround::parseEchoReply(msg, v4 ? echoround::kProtocolICMP : echoround::kProtocolICMPv6);
  FUZZ_CHECK(reply);
  FUZZ_CHECK(reply->data.size() >= echoround::kSendTimeSize);
  if (onRecv) {
    FUZZ_CHECK(f.reports.size() == 1);
    FUZZ_CHECK(f.reports[0].addr == key);
    if (reply->id != id || reply->seq != seq) FUZZ_CHECK(f.reports[0].rtt == Duration::zero());
  } else {
    FUZZ_CHECK(f.reports.empty());
  }

  // The same datagram again in this cycle: the target was reported already.
  f.reports.clear();
  const std::size_t after = pending.size();
  internal::procRecv(*f.p, pkt, pending);
  FUZZ_CHECK(f.reports.empty() && pending.size() == after);
  return 0;
}
