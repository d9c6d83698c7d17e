// Further replies to a target's request (OnDuplicate): on fake sockets which replies
// count as one and which do not, and the order of the calls; on the system's raw and
// datagram sockets, replies that the namespace's packet filter sends twice over.
#include <map>
#include <stdexcept>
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
using testutil::kHere4;
using testutil::kHere6;
using testutil::kLoop4;
using testutil::kLoop6;
using testutil::kPeer4;
using testutil::kPeer6;

struct OnFakes : testutil::PingerOnFakeNet {
  OnFakes() : PingerOnFakeNet(50ms) {}
};

// What each target's request brings back on the fake network, in this order.
enum Answer { kOwn, kForeign };
using Answers = std::map<std::string, std::vector<Answer>>;

void answerWith(testutil::FakeNet& net, const Answers& answers) {
  net.onOpen = [answers](FakeSocket& s) {
    s.onWrite = [answers](FakeSocket& self, const std::vector<std::uint8_t>& msg, const IPAddress& dst) {
      const auto it = answers.find(dst.String());
      if (it == answers.end()) return;
      for (const Answer a : it->second) {
        std::vector<std::uint8_t> reply = msg;
        reply[0] = msg[0] == 8 ? 0 : 129;
        if (a == kForeign) reply[7] ^= 0x5a;  // another sequence number: not this request's
        self.Deliver(reply, dst);
      }
    };
  };
}

// Only further own replies of a reported target are duplicates: not a foreign reply
// after the own one, not the foreign ones of a target that got nothing else, and not
// the own reply that comes after foreign ones.
TEST_F(OnFakes, OnDuplicateHasEachFurtherOwnReplyOfAReportedTarget) {
  const auto here4 = addr(kHere4), peer4 = addr(kPeer4), here6 = addr(kHere6), peer6 = addr(kPeer6);
  for (const auto& t : {here4, peer4, here6, peer6}) p->AddIPAddr(t);
  answerWith(net, {{"192.0.2.1", {kOwn, kOwn, kOwn}},
                   {"192.0.2.2", {kForeign, kForeign}},
                   {"2001:db8::1", {kForeign, kOwn, kForeign, kOwn}},
                   {"2001:db8::2", {kOwn}}});
  std::vector<std::string> events;
  p->OnRecvTarget = [&](const std::shared_ptr<const IPAddress>& t, Duration rtt) {
    events.push_back("reply " + t->String() + (rtt == 0ns ? " rtt=0" : ""));
  };
  p->OnDuplicate = [&](const std::shared_ptr<const IPAddress>& t, Duration rtt) {
    EXPECT_TRUE(t == here4 || t == here6) << "the record as added";
    EXPECT_GT(rtt, 0ns);
    events.push_back("duplicate " + t->String());
  };
  p->OnIdle = [&] { events.push_back("idle"); };
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    events.clear();
    ASSERT_FALSE(p->Run());
    // The order among targets is the writers'; per target it is the order of its replies.
    std::map<std::string, std::vector<std::string>> perTarget;
    for (const std::string& e : events) {
      const std::size_t from = e.find(' ');
      perTarget[from == std::string::npos ? "" : e.substr(from + 1, e.find(' ', from + 1) - from - 1)].push_back(e);
    }
    // Without OnDuplicate (the second cycle), the same replies and no more calls.
    const bool wanted = cycle == 0;
    const std::vector<std::string> here4Dups(wanted ? 2 : 0, "duplicate 192.0.2.1");
    const std::vector<std::string> here6Dups(wanted ? 1 : 0, "duplicate 2001:db8::1");
    std::vector<std::string> here4Events = {"reply 192.0.2.1"}, here6Events = {"reply 2001:db8::1"};
    here4Events.insert(here4Events.end(), here4Dups.begin(), here4Dups.end());
    here6Events.insert(here6Events.end(), here6Dups.begin(), here6Dups.end());
    EXPECT_EQ(perTarget, (std::map<std::string, std::vector<std::string>>{
                             {"192.0.2.1", here4Events},
                             {"192.0.2.2", {"reply 192.0.2.2 rtt=0"}},
                             {"2001:db8::1", here6Events},
                             {"2001:db8::2", {"reply 2001:db8::2"}},
                             {"", {"idle"}}}));
    EXPECT_EQ(events.back(), "idle");
    // Every reply that was not reported, duplicate or not, is a Duplicate of the
    // cycle's counts, whether OnDuplicate is set or not.
    EXPECT_EQ(p->Stats().Duplicate, 2 + 1 + 3);
    EXPECT_EQ(p->Stats().Reported, 4);
    p->OnDuplicate = nullptr;
  }
}

// What OnDuplicate throws ends the cycle at once and reaches Run()'s caller; the next
// cycle runs as usual.
TEST_F(OnFakes, AnExceptionFromOnDuplicateEndsTheCycle) {
  p->AddIPAddr(addr(kHere4));
  answerWith(net, {{"192.0.2.1", {kOwn, kOwn, kOwn}}});
  int duplicates = 0;
  bool idle = false;
  p->OnDuplicate = [&](const std::shared_ptr<const IPAddress>&, Duration) {
    if (++duplicates == 1) throw std::runtime_error("from OnDuplicate");
  };
  p->OnIdle = [&] { idle = true; };
  try {
    (void)p->Run();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "from OnDuplicate");
  }
  EXPECT_EQ(duplicates, 1) << "no callback after it";
  EXPECT_FALSE(idle);
  EXPECT_FALSE(p->Run());
  EXPECT_EQ(duplicates, 3);
  EXPECT_TRUE(idle);
}

// Real sockets: the namespace's packet filter sends every echo reply from 127.0.0.1 and
// ::1 twice more, and none from 127.0.0.2.
TEST(Duplicates, RepeatedRepliesOnLoopbackAreReportedPerTargetOnBothSocketKinds) {
  ECHOROUND_REQUIRE_NETNS();
  std::string why;
  auto ns = testutil::NetNS::Create(&why);
  ASSERT_TRUE(ns) << why;
  ns->Ip("link set lo up");
  ns->Sysctl("net.ipv4.ping_group_range", "0 0");  // datagram sockets for root
  testutil::ProcOptions opts;
  opts.input =
      "table ip dups {\n chain out {\n  type filter hook output priority 0;\n"
      "  ip saddr 127.0.0.1 icmp type echo-reply dup to 127.0.0.1 device lo\n"
      "  ip saddr 127.0.0.1 icmp type echo-reply dup to 127.0.0.1 device lo\n }\n}\n"
      "table ip6 dups {\n chain out {\n  type filter hook output priority 0;\n"
      "  ip6 saddr ::1 icmpv6 type echo-reply dup to ::1 device lo\n"
      "  ip6 saddr ::1 icmpv6 type echo-reply dup to ::1 device lo\n }\n}\n";
  const testutil::ProcResult nft = ns->Exec({"nft", "-f", "-"}, opts);
  ASSERT_EQ(nft.exitCode, 0) << nft.err;
  testutil::InNetNS in(*ns);
  ASSERT_TRUE(in.ok());
  auto p = NewPinger();
  p->MaxRTT = 300ms;
  const auto loop4 = addr(kLoop4), other4 = addr({127, 0, 0, 2}), loop6 = addr(kLoop6);
  for (const auto& t : {loop4, other4, loop6}) p->AddIPAddr(t);
  std::map<std::string, int> replies, duplicates;
  p->OnRecvTarget = [&](const std::shared_ptr<const IPAddress>& t, Duration) { ++replies[t->String()]; };
  p->OnDuplicate = [&](const std::shared_ptr<const IPAddress>& t, Duration rtt) {
    EXPECT_GT(rtt, 0ns);
    ++duplicates[t->String()];
  };
  for (const SocketKind kind : {SocketKind::kRaw, SocketKind::kDatagram}) {
    SCOPED_TRACE(kind == SocketKind::kRaw ? "raw" : "datagram");
    p->Sockets = kind;
    replies.clear();
    duplicates.clear();
    const Error err = p->Run();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(replies, (std::map<std::string, int>{{"127.0.0.1", 1}, {"127.0.0.2", 1}, {"::1", 1}}));
    EXPECT_EQ(duplicates, (std::map<std::string, int>{{"127.0.0.1", 2}, {"::1", 2}}));
  }
}

}  // namespace
}  // namespace echoround
