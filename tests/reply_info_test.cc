// What a reply says besides its round trip (OnRecvInfo): on fake sockets when it is
// called, with what, and that only a Pinger that sets it has its sockets ask for it; on
// the system's raw and datagram sockets, the TTL or hop limit that replies arrive with
// and their whole length, on loopback and one hop away.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "echoround/echoround.h"
#include "tests/fake_net.h"
#include "tests/testutil.h"

namespace echoround {
namespace {

using namespace std::chrono_literals;
using testutil::addr;
using testutil::FakeSocket;
using testutil::kBehind4;
using testutil::kBehind6;
using testutil::kHere4;
using testutil::kHere6;
using testutil::kLoop4;
using testutil::kLoop6;
using testutil::kPeer4;

// A report of OnRecvInfo as text: "<address> ttl=<TTL> bytes=<Bytes>", with "rtt=0"
// for a report without a round trip.
std::string infoText(const IPAddress& a, Duration rtt, const ReplyInfo& info) {
  return a.String() + " ttl=" + std::to_string(info.TTL) + " bytes=" + std::to_string(info.Bytes) +
         (rtt == 0ns ? " rtt=0" : "");
}

struct OnFakes : testutil::PingerOnFakeNet {
  OnFakes() : PingerOnFakeNet(50ms) {}
};

// Replies on the fake network arrive with a TTL of their own per target; the one to
// 192.0.2.2 carries another pinger's identifier, so that only the window's end reports it.
TEST_F(OnFakes, OnRecvInfoFollowsOnRecvTargetWithTheRepliesTTLAndLength) {
  const auto here4 = addr(kHere4), peer4 = addr(kPeer4), here6 = addr(kHere6);
  for (const auto& t : {here4, peer4, here6}) p->AddIPAddr(t);
  std::vector<std::string> events;
  p->OnRecvTarget = [&](const std::shared_ptr<const IPAddress>& t, Duration) {
    events.push_back("target " + t->String());
  };
  p->OnRecvInfo = [&](const std::shared_ptr<const IPAddress>& t, Duration rtt, const ReplyInfo& info) {
    EXPECT_TRUE(t == here4 || t == peer4 || t == here6) << "the record as added";
    events.push_back("info " + infoText(*t, rtt, info));
  };
  net.onOpen = [](FakeSocket& s) {
    s.onWrite = [](FakeSocket& self, const std::vector<std::uint8_t>& msg, const IPAddress& dst) {
      std::vector<std::uint8_t> reply = msg;
      reply[0] = msg[0] == 8 ? 0 : 129;
      const std::string to = dst.String();
      if (to == "192.0.2.2") reply[5] ^= 0x5a;
      self.Deliver(reply, dst, platform::kNoRxTime, to == "192.0.2.1" ? 61 : to == "192.0.2.2" ? 33 : 250);
    };
  };
  for (const std::int64_t size : {8, 1000}) {
    SCOPED_TRACE(size);
    p->Size = size;
    events.clear();
    ASSERT_FALSE(p->Run());
    const std::string bytes = std::to_string(size + 8);
    ASSERT_EQ(events.size(), 6u);
    std::vector<std::string> pairs;
    for (std::size_t i = 0; i < events.size(); i += 2) pairs.push_back(events[i] + ", " + events[i + 1]);
    std::sort(pairs.begin(), pairs.begin() + 2);  // the two own replies, in either order
    EXPECT_EQ(pairs, (std::vector<std::string>{
                         "target 192.0.2.1, info 192.0.2.1 ttl=61 bytes=" + bytes,
                         "target 2001:db8::1, info 2001:db8::1 ttl=250 bytes=" + bytes,
                         "target 192.0.2.2, info 192.0.2.2 ttl=33 bytes=" + bytes + " rtt=0"}));
  }
}

TEST_F(OnFakes, OnlyAPingerThatWantsTheDetailsHasItsSocketsAskForThem) {
  p->AddIPAddr(addr(kHere4));
  p->AddIPAddr(addr(kHere6));
  p->OnRecvTarget = [](const std::shared_ptr<const IPAddress>&, Duration) {};
  ASSERT_FALSE(p->Run());
  p->OnRecvInfo = [](const std::shared_ptr<const IPAddress>&, Duration, const ReplyInfo&) {};
  ASSERT_FALSE(p->Run());
  p->OnRecvInfo = nullptr;
  ASSERT_FALSE(p->Run());
  std::vector<bool> asked;
  for (const auto& o : net.options()) asked.push_back(o.replyInfo);
  EXPECT_EQ(asked, (std::vector<bool>{false, false, true, true, false, false}));
}

// Real sockets, in namespaces of their own.

// The reports of one cycle of |p| as infoText lines, sorted.
std::vector<std::string> infoCycle(Pinger& p) {
  std::vector<std::string> got;
  p.OnRecvInfo = [&got](const std::shared_ptr<const IPAddress>& t, Duration rtt, const ReplyInfo& info) {
    got.push_back(infoText(*t, rtt, info));
  };
  const Error err = p.Run();
  EXPECT_FALSE(err) << err.Text();
  std::sort(got.begin(), got.end());
  return got;
}

// Loopback replies leave with the namespace's initial TTL and hop limit, set here to 77
// and 78 so that no default can pass for them, and lose none on the way. A reply longer
// than the 512 bytes that a read keeps counts whole.
TEST(ReplyInfo, LoopbackRepliesComeWithTheirTTLAndWholeLengthOnBothSocketKinds) {
  ECHOROUND_REQUIRE_NETNS();
  std::string why;
  auto ns = testutil::NetNS::Create(&why);
  ASSERT_TRUE(ns) << why;
  ns->Ip("link set lo up");
  ns->Sysctl("net.ipv4.ip_default_ttl", "77");
  ns->Sysctl("net.ipv6.conf.lo.hop_limit", "78");
  ns->Sysctl("net.ipv4.ping_group_range", "0 0");  // datagram sockets for root
  testutil::InNetNS in(*ns);
  ASSERT_TRUE(in.ok());
  auto p = NewPinger();
  p->MaxRTT = 300ms;
  p->AddIPAddr(addr(kLoop4));
  p->AddIPAddr(addr(kLoop6));
  const struct {
    SocketKind kind;
    std::int64_t size;
  } kCases[] = {{SocketKind::kRaw, 8}, {SocketKind::kRaw, 1400}, {SocketKind::kDatagram, 56},
                {SocketKind::kDatagram, 1400}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.kind == SocketKind::kRaw ? "raw " : "datagram ") + std::to_string(c.size));
    p->Sockets = c.kind;
    p->Size = c.size;
    const std::string bytes = std::to_string(c.size + 8);
    EXPECT_EQ(infoCycle(*p), (std::vector<std::string>{"127.0.0.1 ttl=77 bytes=" + bytes,
                                                       "::1 ttl=78 bytes=" + bytes}));
  }
}

// One router on the way back takes one from the target's initial 100 and 101.
TEST(ReplyInfo, EachHopOnTheWayBackCountsInTheTTL) {
  ECHOROUND_REQUIRE_NETNS();
  std::string why;
  auto path = testutil::RoutedPath::Create(&why);
  ASSERT_TRUE(path) << why;
  path->target->Sysctl("net.ipv4.ip_default_ttl", "100");
  path->target->Sysctl("net.ipv6.conf." + path->targetIf + ".hop_limit", "101");
  testutil::InNetNS in(*path->here);
  ASSERT_TRUE(in.ok());
  auto p = NewPinger();
  p->MaxRTT = 300ms;
  p->AddIPAddr(addr(kBehind4));
  p->AddIPAddr(addr(kBehind6));
  infoCycle(*p);  // neighbour discovery on both links
  EXPECT_EQ(infoCycle(*p), (std::vector<std::string>{"198.51.100.2 ttl=99 bytes=16",
                                                     "2001:db8:1::2 ttl=100 bytes=16"}));
}

}  // namespace
}  // namespace echoround
