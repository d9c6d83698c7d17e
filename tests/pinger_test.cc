// The target set, the send step and reply processing, on fake sockets.
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "echoround/echo.h"
#include "echoround/echoround.h"
#include "echoround/pinger_internal.h"
#include "tests/fake_net.h"

namespace echoround {
namespace {

using internal::pendingMap;
using internal::stateOf;
using testutil::FakeSocket;
using namespace std::chrono_literals;

std::shared_ptr<const IPAddress> addr(std::vector<std::uint8_t> ip, std::string zone = "") {
  return std::make_shared<const IPAddress>(IPAddress{std::move(ip), std::move(zone)});
}

const std::vector<std::uint8_t> kV4 = {192, 0, 2, 1};
const std::vector<std::uint8_t> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};
const std::vector<std::uint8_t> kMappedV4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
const std::vector<std::uint8_t> kV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

std::pair<std::int64_t, std::int64_t> idSeq(Pinger& p) {
  auto& s = stateOf(p);
  platform::MutexLock lock(&s.mu);
  return {s.id, s.seq};
}

std::uint16_t be16(const std::vector<std::uint8_t>& m, size_t at) {
  return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}

TEST(AddIPAddr, KeysByAddressTextAndKeepsTheLastRecord) {
  auto p = NewPinger();
  auto first = addr(kV4);
  auto mapped = addr(kMappedV4);
  p->AddIPAddr(first);
  p->AddIPAddr(mapped);  // same address text as kV4: replaces it
  p->AddIPAddr(addr({1, 2, 3}));
  p->AddIPAddr(nullptr);
  auto& s = stateOf(*p);
  platform::MutexLock lock(&s.mu);
  ASSERT_EQ(s.addrs.size(), 2u);
  EXPECT_EQ(s.addrs.at("192.0.2.1"), mapped);  // the very record, not a copy
  EXPECT_TRUE(s.addrs.count("?010203"));
  EXPECT_TRUE(s.hasIPv4);
  EXPECT_FALSE(s.hasIPv6);  // a mapped address counts as IPv4, a 3-byte one as nothing
}

TEST(NewPinger, DrawsEchoNumbersBelow65535AndHasTheDefaults) {
  for (int i = 0; i < 50; ++i) {
    auto p = NewPinger();
    auto [id, seq] = idSeq(*p);
    EXPECT_GE(id, 0);
    EXPECT_LT(id, 65535);
    EXPECT_GE(seq, 0);
    EXPECT_LT(seq, 65535);
    EXPECT_EQ(p->Size, 8);
    EXPECT_EQ(p->MaxRTT, 1s);
    EXPECT_FALSE(p->Debug);
    EXPECT_FALSE(p->Err());
  }
}

struct SendStep : ::testing::Test {
  std::unique_ptr<Pinger> p = NewPinger();
  FakeSocket conn4{platform::kNetworkIPv4, "0.0.0.0"};
  FakeSocket conn6{platform::kNetworkIPv6, "::"};
};

TEST_F(SendStep, SendsOneRequestPerTargetOfAFamilyWithASocket) {
  p->AddIPAddr(addr(kV4));
  p->AddIPAddr(addr(kMapped));
  p->AddIPAddr(addr(kV6, "eth0"));
  p->AddIPAddr(addr({}));
  p->AddIPAddr(addr({9, 9, 9, 9, 9}));
  const auto before = idSeq(*p);
  const auto t0 = platform::wallNow();
  auto [pending, err] = internal::sendICMP(*p, &conn4, &conn6);
  const auto t1 = platform::wallNow();
  ASSERT_FALSE(err);
  const auto [id, seq] = idSeq(*p);
  EXPECT_NE(before, idSeq(*p)) << "a new identifier and sequence number per send step";

  EXPECT_EQ(pending.size(), 3u);
  EXPECT_TRUE(pending.count("192.0.2.1") && pending.count("192.0.2.7") &&
              pending.count("2001:db8::1%eth0"));

  auto v4 = conn4.sent();
  auto v6 = conn6.sent();
  ASSERT_EQ(v4.size(), 2u);
  ASSERT_EQ(v6.size(), 1u);
  for (auto* group : {&v4, &v6}) {
    for (const auto& d : *group) {
      const bool isV6 = group == &v6;
      ASSERT_EQ(d.msg.size(), 16u);
      EXPECT_EQ(d.msg[0], isV6 ? 128 : 8);
      EXPECT_EQ(d.msg[1], 0);
      if (isV6) {
        EXPECT_EQ(be16(d.msg, 2), 0) << "the kernel fills in the ICMPv6 checksum";
      } else {
        EXPECT_EQ(internetChecksum(d.msg), 0);
      }
      EXPECT_EQ(be16(d.msg, 4), id);
      EXPECT_EQ(be16(d.msg, 6), seq);
      const auto sentAt = bytesToTime(std::span(d.msg).subspan(8));
      EXPECT_GE(sentAt, t0);
      EXPECT_LE(sentAt, t1);
    }
  }
  EXPECT_EQ(v6[0].dst.zone, "eth0");
}

TEST_F(SendStep, EchoDataHasTheSizeAskedForWithFiller) {
  p->AddIPAddr(addr(kV4));
  const struct {
    std::int64_t size;
    size_t len;
  } kCases[] = {{8, 16}, {9, 17}, {56, 64}, {0, 16}, {-5, 16}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    FakeSocket conn{platform::kNetworkIPv4, "0.0.0.0"};
    p->Size = c.size;
    auto [pending, err] = internal::sendICMP(*p, &conn, nullptr);
    ASSERT_FALSE(err);
    auto sent = conn.sent();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].msg.size(), c.len);
    for (size_t i = 16; i < c.len; ++i) EXPECT_EQ(sent[0].msg[i], 1);
  }
}

TEST_F(SendStep, SkipsTargetsWithoutASocketAndSendsNothingForNone) {
  p->AddIPAddr(addr(kV4));
  p->AddIPAddr(addr(kV6));
  auto [pending, err] = internal::sendICMP(*p, &conn4, nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending.count("192.0.2.1"));

  auto empty = NewPinger();
  auto [nothing, err2] = internal::sendICMP(*empty, &conn4, &conn6);
  EXPECT_FALSE(err2);
  EXPECT_TRUE(nothing.empty());
  EXPECT_EQ(conn6.attempts(), 0);
}

TEST_F(SendStep, RepeatsAWriteRefusedForBufferSpaceAndDropsOtherFailures) {
  p->MaxRTT = 100ms;
  const struct {
    const char* why;
    std::function<int(const IPAddress&, int)> result;
    size_t sent;
  } kCases[] = {
      {"ENOBUFS twice, then accepted", [](const IPAddress&, int n) { return n < 2 ? ENOBUFS : 0; }, 1},
      {"EPERM", [](const IPAddress&, int) { return EPERM; }, 0},
      {"ENETUNREACH", [](const IPAddress&, int) { return ENETUNREACH; }, 0},
      {"ENOBUFS forever: dropped after the bound", [](const IPAddress&, int) { return ENOBUFS; }, 0},
  };
  p->AddIPAddr(addr(kV4));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    FakeSocket conn{platform::kNetworkIPv4, "0.0.0.0"};
    conn.writeResult = c.result;
    auto [pending, err] = internal::sendICMP(*p, &conn, nullptr);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(conn.sent().size(), c.sent);
    EXPECT_TRUE(pending.count("192.0.2.1")) << "a target stays pending whatever its write did";
  }
}

TEST_F(SendStep, StopsAtARequestThatCannotBeEncoded) {
  p->AddIPAddr(addr(kV4));
  p->Size = 70000;
  auto [pending, err] = internal::sendICMP(*p, &conn4, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("encode echo request"), std::string::npos);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(conn4.attempts(), 0);
}

TEST_F(SendStep, ManyTargetsAllWrittenBeforeItReturns) {
  for (int i = 0; i < 1000; ++i) {
    p->AddIPAddr(addr({198, 51, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i % 256)}));
  }
  auto [pending, err] = internal::sendICMP(*p, &conn4, nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(pending.size(), 1000u);
  auto sent = conn4.sent();
  ASSERT_EQ(sent.size(), 1000u);
  const auto [id, seq] = idSeq(*p);
  for (const auto& d : sent) {
    EXPECT_EQ(be16(d.msg, 4), id);
    EXPECT_EQ(be16(d.msg, 6), seq);
  }
}

// Reply processing, starting from a valid reply and changing one thing at a time.
struct ProcRecv : ::testing::Test {
  std::unique_ptr<Pinger> p = NewPinger();
  pendingMap pending;
  std::vector<std::pair<std::string, Duration>> reports;
  std::uint16_t id = 0, seq = 0;

  void SetUp() override {
    p->AddIPAddr(addr(kV4));
    p->AddIPAddr(addr(kV6));
    auto& s = stateOf(*p);
    {
      platform::MutexLock lock(&s.mu);
      s.id = 4321;
      s.seq = 1234;
      for (auto& [k, a] : s.addrs) pending.emplace(k, a);
    }
    id = 4321;
    seq = 1234;
    p->OnRecv = [this](const IPAddress& a, Duration rtt) { reports.emplace_back(a.String(), rtt); };
  }

  // A 512-byte receive buffer holding an echo reply sent |ago| before now.
  std::vector<std::uint8_t> reply(std::uint8_t type, Duration ago = 5ms) {
    std::vector<std::uint8_t> b(internal::kRecvBufferSize, 0);
    b[0] = type;
    b[4] = static_cast<std::uint8_t>(id >> 8);
    b[5] = static_cast<std::uint8_t>(id);
    b[6] = static_cast<std::uint8_t>(seq >> 8);
    b[7] = static_cast<std::uint8_t>(seq);
    auto t = timeToBytes(platform::wallNow() - ago);
    std::copy(t.begin(), t.end(), b.begin() + 8);
    return b;
  }
  void deliver(std::vector<std::uint8_t> bytes, std::vector<std::uint8_t> from) {
    internal::packet pkt{std::move(bytes), IPAddress{std::move(from), ""}};
    internal::procRecv(*p, pkt, pending);
  }
};

TEST_F(ProcRecv, ReportsTheFirstReplyOfAPendingTargetWithItsRTT) {
  deliver(reply(0, 5ms), kV4);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "192.0.2.1");
  EXPECT_GE(reports[0].second, 5ms);
  EXPECT_LT(reports[0].second, 1s);
  EXPECT_FALSE(pending.count("192.0.2.1"));

  deliver(reply(0), kV4);  // a second reply of the same target
  EXPECT_EQ(reports.size(), 1u);

  deliver(reply(129, 7ms), kV6);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].first, "2001:db8::1");
  EXPECT_GE(reports[1].second, 7ms);
}

TEST_F(ProcRecv, IgnoresWhatIsNotAnEchoReplyFromAPendingTarget) {
  const struct {
    const char* why;
    std::function<std::vector<std::uint8_t>(ProcRecv&)> bytes;
    std::vector<std::uint8_t> from;
  } kCases[] = {
      {"source is not a target", [](ProcRecv& t) { return t.reply(0); }, {192, 0, 2, 99}},
      {"source of no family", [](ProcRecv& t) { return t.reply(0); }, {192, 0, 2}},
      {"ICMPv6 reply type on ICMP", [](ProcRecv& t) { return t.reply(129); }, kV4},
      {"ICMP reply type on ICMPv6", [](ProcRecv& t) { return t.reply(0); }, kV6},
      {"our own echo request", [](ProcRecv& t) { return t.reply(8); }, kV4},
      {"echo request with a zero identifier and sequence",
       [](ProcRecv&) {
         std::vector<std::uint8_t> b(internal::kRecvBufferSize, 0);
         b[0] = 8;
         return b;
       },
       kV4},
      {"destination unreachable", [](ProcRecv& t) { auto b = t.reply(3); b[1] = 1; return b; }, kV4},
      {"short message", [](ProcRecv&) { return std::vector<std::uint8_t>{0, 0, 0}; }, kV4},
      {"reply without sequence number", [](ProcRecv&) { return std::vector<std::uint8_t>{0, 0, 0, 0, 0, 1}; }, kV4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    deliver(c.bytes(*this), c.from);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(pending.size(), 2u);
  }
}

TEST_F(ProcRecv, AcceptsBadChecksumsAndCodesAndReportsOtherCyclesWithZeroRTT) {
  const struct {
    const char* why;
    size_t at;
    std::uint8_t value;
    bool zeroRTT;
  } kCases[] = {
      {"bad checksum", 2, 0xde, false},
      {"nonzero code", 1, 7, false},
      {"another identifier", 4, 0x99, true},
      {"another sequence number", 7, 0x99, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    SetUp();
    reports.clear();
    auto b = reply(0, 3ms);
    b[c.at] = c.value;
    deliver(b, kV4);
    ASSERT_EQ(reports.size(), 1u);
    if (c.zeroRTT) {
      EXPECT_EQ(reports[0].second, 0ns);
    } else {
      EXPECT_GE(reports[0].second, 3ms);
    }
  }
}

TEST_F(ProcRecv, WithoutOnRecvStillTakesTheTargetOutOfPending) {
  p->OnRecv = nullptr;
  deliver(reply(0), kV4);
  EXPECT_FALSE(pending.count("192.0.2.1"));
}

TEST_F(ProcRecv, AClockStepShowsInTheRTT) {
  // A send time in the future (the clock stepped back) gives a negative RTT.
  deliver(reply(0, -2s), kV4);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_LT(reports[0].second, -1s);
}

TEST_F(ProcRecv, CountsEveryPacketInOneBucket) {
  const struct {
    const char* why;
    std::function<std::vector<std::uint8_t>(ProcRecv&)> bytes;
    std::vector<std::uint8_t> from;
    std::int64_t CycleStats::*bucket;
  } kCases[] = {
      {"a reply", [](ProcRecv& t) { return t.reply(0); }, kV4, &CycleStats::Reported},
      {"its second reply", [](ProcRecv& t) { return t.reply(0); }, kV4, &CycleStats::Duplicate},
      {"from an address that is no target", [](ProcRecv& t) { return t.reply(0); }, {192, 0, 2, 99},
       &CycleStats::NotTarget},
      {"our own echo request", [](ProcRecv& t) { return t.reply(128); }, kV6,
       &CycleStats::NotEchoReply},
      {"an ICMP reply type on ICMPv6", [](ProcRecv& t) { return t.reply(0); }, kV6,
       &CycleStats::NotEchoReply},
      {"too short for ICMP", [](ProcRecv&) { return std::vector<std::uint8_t>{129, 0, 0}; }, kV6,
       &CycleStats::Unreadable},
      {"an echo reply without sequence number",
       [](ProcRecv&) { return std::vector<std::uint8_t>{129, 0, 0, 0, 0, 1}; }, kV6,
       &CycleStats::Unreadable},
      {"a reply to another cycle", [](ProcRecv& t) { auto b = t.reply(129); b[7] ^= 1; return b; },
       kV6, &CycleStats::Reported},
  };
  CycleStats& counts = stateOf(*p).counting;
  counts = CycleStats();
  CycleStats want;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    deliver(c.bytes(*this), c.from);
    ++(want.*c.bucket);
    EXPECT_EQ(counts.*c.bucket, want.*c.bucket);
  }
  EXPECT_EQ(counts.ZeroRTT, 1) << "the reply to another cycle";
  EXPECT_EQ(counts.NotTarget + counts.NotEchoReply + counts.Unreadable + counts.Duplicate +
                counts.Reported,
            static_cast<std::int64_t>(std::size(kCases)));
}

}  // namespace
}  // namespace echoround
