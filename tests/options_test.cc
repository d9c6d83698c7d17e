// The socket settings of a Pinger (Source, Source6, Interface, TTL, TrafficClass, Mark)
// and the kinds of its errors: on fake sockets what each socket is opened with, on the
// system's sockets inside network namespaces where the requests go and how they look,
// as the peer's and the host's packet filters count them.
#include <algorithm>
#include <cerrno>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "echoround/echoround.h"
#include "echoround/platform/sys_error.h"
#include "tests/fake_net.h"
#include "tests/testutil.h"

namespace echoround {
namespace {

using testutil::errorSummary;
using testutil::FakeNet;
using testutil::FakeSocket;
using namespace std::chrono_literals;

using testutil::addr;
using testutil::kLoop4;
using testutil::kLoop6;
using testutil::kPeer4;
using testutil::kPeer6;
using testutil::kBehind4;
using testutil::kBehind6;

struct OnFakes : testutil::PingerOnFakeNet {
  OnFakes() : PingerOnFakeNet(50ms) {}
};

TEST_F(OnFakes, EachSocketIsOpenedWithItsSourceAndTheSharedSettings) {
  p->AddIPAddr(addr(kPeer4));
  p->AddIPAddr(addr(kPeer6));
  ASSERT_FALSE(p->Run());  // the defaults
  p->Source = "192.0.2.1";
  p->Source6 = "2001:db8::1";
  p->Interface = "eth7";
  p->TTL = 9;
  p->TrafficClass = 0xb8;
  p->Mark = 42;
  ASSERT_FALSE(p->Run());
  const auto opts = net.options();
  ASSERT_EQ(opts.size(), 4u);
  EXPECT_EQ(net.listens(), (std::vector<std::string>{"ip4:icmp", "ip6:ipv6-icmp", "ip4:icmp",
                                                     "ip6:ipv6-icmp"}));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(opts[i].address, "");
    EXPECT_EQ(opts[i].interface, "");
    EXPECT_EQ(opts[i].ttl, 0);
    EXPECT_EQ(opts[i].trafficClass, -1);
    EXPECT_EQ(opts[i].mark, 0u);
  }
  EXPECT_EQ(opts[2].address, "192.0.2.1");
  EXPECT_EQ(opts[3].address, "2001:db8::1");
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(opts[i].interface, "eth7");
    EXPECT_EQ(opts[i].ttl, 9);
    EXPECT_EQ(opts[i].trafficClass, 0xb8);
    EXPECT_EQ(opts[i].mark, 42u);
  }
  // The socket's local address is the source, so a failed read names it.
  EXPECT_EQ(net.opened()[2]->LocalAddr(), "192.0.2.1");
}

TEST_F(OnFakes, SettingsOutOfRangeFailTheOpeningBeforeAnySocket) {
  p->MaxRTT = 20s;  // a cycle that waited its window would hit the test's time limit
  p->AddIPAddr(addr(kPeer4));
  const struct {
    int ttl;
    int trafficClass;
    bool ok;
  } kCases[] = {
      {-1, -1, false}, {256, -1, false}, {0, -2, false}, {0, 256, false}, {1000, 1000, false},
      {1, 0, true},    {255, 255, true}, {0, -1, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.ttl) + " " + std::to_string(c.trafficClass));
    p->TTL = c.ttl;
    p->TrafficClass = c.trafficClass;
    p->MaxRTT = c.ok ? Duration(50ms) : Duration(20s);
    const std::size_t before = net.listens().size();
    const Error err = p->Run();
    if (c.ok) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(net.listens().size(), before + 1);
    } else {
      EXPECT_EQ(errorSummary(err),
                "listen ip4:icmp : setsockopt: invalid argument [kInvalidArgument, errno 22]");
      EXPECT_EQ(net.listens().size(), before) << "no socket opened";
    }
  }
}

// A request that the kernel may not fragment and that is too big for the path fails its
// write with a kind of its own; the other targets go on.
TEST_F(OnFakes, DontFragmentReachesEverySocketAndARequestTooBigIsAWriteErrorOfItsOwnKind) {
  p->AddIPAddr(addr(kPeer4));
  p->AddIPAddr(addr(kPeer6));
  p->AddIPAddr(addr(kLoop4));
  ASSERT_FALSE(p->Run());
  p->DontFragment = true;
  std::vector<std::string> errors;
  p->OnSendError = [&errors](const IPAddress&, const Error& err) {
    errors.push_back(errorSummary(err));
  };
  net.onOpen = [](FakeSocket& s) {
    s.writeResult = [](const IPAddress& dst, int) {
      return dst.String() == "127.0.0.1" ? 0 : EMSGSIZE;
    };
  };
  ASSERT_FALSE(p->Run());
  const auto opts = net.options();
  ASSERT_EQ(opts.size(), 4u);
  EXPECT_FALSE(opts[0].dontFragment);
  EXPECT_FALSE(opts[1].dontFragment);
  EXPECT_TRUE(opts[2].dontFragment);
  EXPECT_TRUE(opts[3].dontFragment);
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "write ip4:icmp 0.0.0.0->192.0.2.2: sendto: message too long [kTooBig, errno 90]",
                        "write ip6:ipv6-icmp ::->2001:db8::2: sendto: message too long [kTooBig, "
                        "errno 90]"}));
  EXPECT_EQ(p->Stats().WriteErrors, 2);
  EXPECT_EQ(p->Stats().Sent, 1);
}

TEST_F(OnFakes, EveryErrorHasTheKindAProgramCanActOn) {
  EXPECT_EQ(errorSummary(Error()), "none");
  EXPECT_EQ(Error().Kind(), ErrorKind::kNone);
  EXPECT_EQ(errorSummary(Error("a program's own")), "a program's own [kNone, errno 0]");

  const struct {
    const char* network;
    Error err;
    const char* want;
    bool denied;
  } kOpenings[] = {
      {"ip4:icmp", platform::sysError("socket", EPERM),
       "listen ip4:icmp : socket: operation not permitted [kPermission, errno 1]", true},
      {"ip6:ipv6-icmp", platform::sysError("socket", EACCES),
       "listen ip6:ipv6-icmp : socket: permission denied [kPermission, errno 13]", true},
      {"ip4:icmp", platform::sysError("socket", EMFILE),
       "listen ip4:icmp : socket: too many open files [kSocket, errno 24]", false},
      {"ip4:icmp", platform::sysError("setsockopt", ENODEV),
       "listen ip4:icmp : setsockopt: no such device [kSocket, errno 19]", false},
      {"ip6:ipv6-icmp", platform::sysError("bind", EADDRNOTAVAIL),
       "listen ip6:ipv6-icmp : bind: cannot assign requested address [kSocket, errno 99]", false},
  };
  p->AddIPAddr(addr(kPeer4));
  p->AddIPAddr(addr(kPeer6));
  for (const auto& c : kOpenings) {
    SCOPED_TRACE(c.want);
    net.failListen = {{c.network, c.err}};
    const Error err = p->Run();
    EXPECT_EQ(errorSummary(err), c.want);
    EXPECT_EQ(err.IsPermissionDenied(), c.denied);
    EXPECT_EQ(errorSummary(p->Err()), c.want);
  }
  net.failListen.clear();

  auto q = NewPinger();  // an IPv4 target alone, so that one read fails
  testutil::useNet(*q, &net);
  q->MaxRTT = 20s;
  q->AddIPAddr(addr(kPeer4));
  net.onOpen = [](FakeSocket& s) { s.FailRead(platform::sysError("recvfrom", EBADF)); };
  EXPECT_EQ(errorSummary(q->Run()),
            "read ip4:icmp 0.0.0.0: recvfrom: bad file descriptor [kRead, errno 9]");
  net.onOpen = nullptr;

  q->MaxRTT = 50ms;
  q->Size = 70000;
  EXPECT_EQ(errorSummary(q->Run()),
            "encode echo request: message of 70008 bytes exceeds the 65515 bytes of one "
            "datagram [kEncode, errno 0]");
  q->Size = 8;

  q->MaxRTT = -1ns;
  EXPECT_EQ(errorSummary(q->Run()),
            "echoround: MaxRTT must be positive, not -1ns [kInvalidArgument, errno 0]");

  q->MaxRTT = 300ms;
  const std::size_t opened = net.listens().size();
  auto first = std::async(std::launch::async, [&] { return q->Run(); });
  while (net.listens().size() == opened) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(errorSummary(q->Run()),
            "echoround: Run called while another Run of the same Pinger is running "
            "[kInvalidArgument, errno 0]");
  EXPECT_FALSE(first.get());
}

// Real sockets: every test below runs in namespaces of its own.

TEST(Options, OpeningErrorsNameTheSettingThatFailed) {
  ECHOROUND_REQUIRE_NETNS();
  testutil::OwnLoopback loopback;
  const struct {
    const char* why;
    std::function<void(Pinger&)> set;
    std::vector<std::uint8_t> target;
    const char* want;
  } kCases[] = {
      {"a source that is not local", [](Pinger& p) { p.Source = "192.0.2.9"; }, kLoop4,
       "listen ip4:icmp 192.0.2.9: bind: cannot assign requested address [kSocket, errno 99]"},
      {"an IPv6 source that is not local", [](Pinger& p) { p.Source6 = "2001:db8::9"; }, kLoop6,
       "listen ip6:ipv6-icmp 2001:db8::9: bind: cannot assign requested address [kSocket, errno 99]"},
      {"a source that is no address", [](Pinger& p) { p.Source = "localhost"; }, kLoop4,
       "listen ip4:icmp localhost: invalid local address localhost [kInvalidArgument, errno 0]"},
      {"an IPv4 source for the IPv6 socket", [](Pinger& p) { p.Source6 = "127.0.0.1"; }, kLoop6,
       "listen ip6:ipv6-icmp 127.0.0.1: invalid local address 127.0.0.1 [kInvalidArgument, errno 0]"},
      {"a zone that names no interface", [](Pinger& p) { p.Source6 = "fe80::1%ertnosuch"; }, kLoop6,
       "listen ip6:ipv6-icmp fe80::1%ertnosuch: invalid local address fe80::1%ertnosuch "
       "[kInvalidArgument, errno 0]"},
      {"an interface that does not exist", [](Pinger& p) { p.Interface = "ertnosuch0"; }, kLoop4,
       "listen ip4:icmp : setsockopt: no such device [kSocket, errno 19]"},
      {"a name longer than any interface's", [](Pinger& p) { p.Interface = "lo-and-some-more-text"; },
       kLoop6, "listen ip6:ipv6-icmp : setsockopt: no such device [kSocket, errno 19]"},
      {"a TTL out of range", [](Pinger& p) { p.TTL = 256; }, kLoop4,
       "listen ip4:icmp : setsockopt: invalid argument [kInvalidArgument, errno 22]"},
      {"a traffic class out of range", [](Pinger& p) { p.TrafficClass = 256; }, kLoop6,
       "listen ip6:ipv6-icmp : setsockopt: invalid argument [kInvalidArgument, errno 22]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    auto p = NewPinger();
    p->MaxRTT = 20s;
    p->AddIPAddr(addr(c.target));
    c.set(*p);
    EXPECT_EQ(errorSummary(p->Run()), c.want);
  }
  // A local source and the loopback interface work.
  auto p = NewPinger();
  p->MaxRTT = 200ms;
  p->Source = "127.0.0.1";
  p->Source6 = "::1";
  p->Interface = "lo";
  p->AddIPAddr(addr(kLoop4));
  p->AddIPAddr(addr(kLoop6));
  int reports = 0;
  p->OnRecv = [&reports](const IPAddress&, Duration rtt) {
    EXPECT_GT(rtt, 0ns);
    ++reports;
  };
  EXPECT_FALSE(p->Run());
  EXPECT_EQ(reports, 2);
}

// A namespace |here| with two links to one peer: A (192.0.2.0/24, 2001:db8::/64) and
// B (198.51.100.0/24, 2001:db8:1::/64); the peer has .2 / ::2 on both, |here| .1 / ::1.
// The peer counts the echo requests that come in by the link they came in on.
struct TwoLinks : ::testing::Test {
  std::unique_ptr<testutil::NetNS> here, peer;
  std::string hereA = testutil::uniqueName("ha"), hereB = testutil::uniqueName("hb");
  std::string peerA = testutil::uniqueName("pa"), peerB = testutil::uniqueName("pb");

  void SetUp() override {
    ECHOROUND_REQUIRE_NETNS();
    std::string why;
    here = testutil::NetNS::Create(&why);
    ASSERT_TRUE(here) << why;
    peer = testutil::NetNS::Create(&why);
    ASSERT_TRUE(peer) << why;
    ASSERT_TRUE(testutil::joinNamespaces(*here, hereA, {"192.0.2.1/24", "2001:db8::1/64"}, *peer,
                                         peerA, {"192.0.2.2/24", "2001:db8::2/64"}, &why))
        << why;
    ASSERT_TRUE(testutil::joinNamespaces(*here, hereB, {"198.51.100.1/24", "2001:db8:1::1/64"},
                                         *peer, peerB, {"198.51.100.2/24", "2001:db8:1::2/64"},
                                         &why))
        << why;
    for (const auto& [counter, match] :
         {std::pair{"onA", "iifname " + peerA}, {"onB", "iifname " + peerB}}) {
      peer->CountPackets("input", counter,
                         {match + " icmp type echo-request", match + " icmpv6 type echo-request"});
    }
    peer->CountPackets("input", "fromB",
                       {"ip saddr 198.51.100.1 icmp type echo-request",
                        "ip6 saddr 2001:db8:1::1 icmpv6 type echo-request"});
  }

  // Echo requests that came in on A, on B, and from one of B's addresses.
  struct Counts {
    std::int64_t onA, onB, fromB;
    bool operator==(const Counts&) const = default;
    friend void PrintTo(const Counts& c, std::ostream* os) {
      *os << "{onA " << c.onA << ", onB " << c.onB << ", fromB " << c.fromB << "}";
    }
  };
  Counts counted() const {
    return {peer->Counted("onA"), peer->Counted("onB"), peer->Counted("fromB")};
  }

  // Runs |cycles| cycles in |here| and counts the reports per address text.
  std::map<std::string, int> run(Pinger& p, int cycles) {
    std::map<std::string, int> seen;
    p.OnRecv = [&seen](const IPAddress& a, Duration rtt) {
      EXPECT_GT(rtt, 0ns) << a.String();
      ++seen[a.String()];
    };
    testutil::InNetNS in(*here);
    for (int i = 0; i < cycles; ++i) {
      const Error err = p.Run();
      EXPECT_FALSE(err) << err.Text();
    }
    return seen;
  }
};

TEST_F(TwoLinks, RequestsLeaveFromTheSourceAddressAndItsRepliesAreRead) {
  auto p = NewPinger();
  p->MaxRTT = 300ms;
  p->AddIPAddr(addr(kPeer4));  // both routed through link A
  p->AddIPAddr(addr(kPeer6));
  run(*p, 1);  // neighbour discovery
  const Counts before = counted();
  EXPECT_EQ(before.fromB, 0);

  p->Source = "198.51.100.1";  // link B's addresses
  p->Source6 = "2001:db8:1::1";
  // The peer answers them through link B; the sockets, bound to them, read the replies.
  EXPECT_EQ(run(*p, 2), (std::map<std::string, int>{{"192.0.2.2", 2}, {"2001:db8::2", 2}}));
  EXPECT_EQ(counted(), (Counts{before.onA + 4, before.onB, 4}));
}

TEST_F(TwoLinks, RequestsLeaveThroughTheInterfaceAndOnlyItsRepliesAreRead) {
  auto p = NewPinger();
  p->MaxRTT = 300ms;
  p->AddIPAddr(addr(kPeer4));   // routed through A
  p->AddIPAddr(addr(kBehind4));  // routed through B
  p->AddIPAddr(addr(kBehind6));  // routed through B
  run(*p, 1);
  const Counts before = counted();
  EXPECT_EQ(run(*p, 1), (std::map<std::string, int>{{"192.0.2.2", 1}, {"198.51.100.2", 1},
                                                    {"2001:db8:1::2", 1}}));
  EXPECT_EQ(counted(), (Counts{before.onA + 1, before.onB + 2, before.fromB + 2}));

  // Bound to B, every IPv4 request leaves through B, the one to a target of link A too
  // (taken to be on B's link), from B's address; IPv6 has no such rule, so a target
  // that B does not reach fails its write.
  p->Interface = hereB;
  p->AddIPAddr(addr(kPeer6));
  std::vector<std::string> sendErrors;
  std::thread::id caller = std::this_thread::get_id(), called;
  p->OnSendError = [&](const IPAddress& a, const Error& err) {
    sendErrors.push_back(a.String() + " " + errorSummary(err));
    called = std::this_thread::get_id();
  };
  const Counts bound = counted();
  EXPECT_EQ(run(*p, 2), (std::map<std::string, int>{{"192.0.2.2", 2}, {"198.51.100.2", 2},
                                                    {"2001:db8:1::2", 2}}));
  EXPECT_EQ(counted(), (Counts{bound.onA, bound.onB + 6, bound.fromB + 6}));
  const std::string unreachable =
      "2001:db8::2 write ip6:ipv6-icmp ::->2001:db8::2: sendto: network is unreachable "
      "[kSocket, errno 101]";
  EXPECT_EQ(sendErrors, (std::vector<std::string>{unreachable, unreachable}));
  EXPECT_EQ(called, caller);
  const CycleStats stats = p->Stats();
  EXPECT_EQ(stats.Sent, 3);
  EXPECT_EQ(stats.WriteErrors, 1);
  EXPECT_EQ(stats.Reported, 3);

  // From A's address through B: the peer answers through A, where the socket bound to B
  // does not read.
  auto q = NewPinger();
  q->MaxRTT = 300ms;
  q->Interface = hereB;
  q->Source = "192.0.2.1";
  q->AddIPAddr(addr(kPeer4));
  here->CountPackets("input", "replyOnA", {"iifname " + hereA + " icmp type echo-reply"});
  const Counts crossed = counted();
  EXPECT_TRUE(run(*q, 1).empty());
  EXPECT_EQ(counted(), (Counts{crossed.onA, crossed.onB + 1, crossed.fromB}));
  EXPECT_EQ(here->Counted("replyOnA"), 1) << "the reply came, through A";
}

TEST(Options, TTLCountsTheHopsToTheTarget) {
  ECHOROUND_REQUIRE_NETNS();
  std::string why;
  auto path = testutil::RoutedPath::Create(&why);
  ASSERT_TRUE(path) << why;
  const testutil::NetNS* here = path->here.get();
  const testutil::NetNS* target = path->target.get();
  here->CountPackets("input", "exceeded",
                     {"icmp type time-exceeded", "icmpv6 type time-exceeded"});
  target->CountPackets("input", "lastHop",
                       {"ip ttl 1 icmp type echo-request", "ip6 hoplimit 1 icmpv6 type echo-request"});

  auto p = NewPinger();
  p->MaxRTT = 300ms;
  p->AddIPAddr(addr(kBehind4));
  p->AddIPAddr(addr(kBehind6));
  std::map<std::string, int> seen;
  p->OnRecv = [&seen](const IPAddress& a, Duration) { ++seen[a.String()]; };
  testutil::InNetNS in(*here);
  ASSERT_TRUE(in.ok());
  ASSERT_FALSE(p->Run());  // neighbour discovery on both links
  seen.clear();

  p->TTL = 1;  // the router drops the requests and says so
  ASSERT_FALSE(p->Run());
  EXPECT_TRUE(seen.empty()) << "a time-exceeded message is no reply";
  EXPECT_EQ(here->Counted("exceeded"), 2);
  EXPECT_EQ(p->Stats().Sent, 2);
  EXPECT_EQ(p->Stats().Reported, 0);

  p->TTL = 2;  // the target gets them with one hop left, and answers
  ASSERT_FALSE(p->Run());
  EXPECT_EQ(seen, (std::map<std::string, int>{{"198.51.100.2", 1}, {"2001:db8:1::2", 1}}));
  EXPECT_EQ(target->Counted("lastHop"), 2);
  EXPECT_EQ(here->Counted("exceeded"), 2);
}

TEST(Options, TrafficClassAndMarkAreSeenByThePacketFilters) {
  ECHOROUND_REQUIRE_NETNS();
  std::string why;
  auto link = testutil::NetLink::Create(&why);
  ASSERT_TRUE(link) << why;
  // The mark never leaves the host: its own filter counts it on the way out.
  link->here->CountPackets("output", "marked",
                           {"meta mark 0x2a icmp type echo-request",
                            "meta mark 0x2a icmpv6 type echo-request"});
  link->peer->CountPackets("input", "ef",
                           {"ip dscp ef icmp type echo-request",
                            "ip6 dscp ef icmpv6 type echo-request"});
  auto p = NewPinger();
  p->MaxRTT = 300ms;
  p->AddIPAddr(addr(kPeer4));
  p->AddIPAddr(addr(kPeer6));
  int reports = 0;
  p->OnRecv = [&reports](const IPAddress&, Duration) { ++reports; };
  testutil::InNetNS in(*link->here);
  ASSERT_TRUE(in.ok());
  ASSERT_FALSE(p->Run());  // the defaults: neither
  EXPECT_EQ(link->here->Counted("marked"), 0);
  EXPECT_EQ(link->peer->Counted("ef"), 0);

  p->TrafficClass = 0xb8;  // DSCP 46, expedited forwarding
  p->Mark = 42;
  reports = 0;
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(p->Run());
  EXPECT_EQ(reports, 4);
  EXPECT_EQ(link->here->Counted("marked"), 4);
  EXPECT_EQ(link->peer->Counted("ef"), 4);
}

// here -- router -- target, the last link with an MTU of 1280: a request of 1400 bytes
// of data crosses the first link whole and meets the second. The router answers it with
// "fragmentation needed" (IPv6: "packet too big"), and from then on the kernel knows the
// path's MTU. A request that may be fragmented then leaves in pieces and gets its reply;
// one that may not fails its write, on either socket kind, until it fits.
TEST(Options, DontFragmentFindsThePathMTU) {
  ECHOROUND_REQUIRE_NETNS();
  std::string why;
  auto path = testutil::RoutedPath::Create(&why, 1280);
  ASSERT_TRUE(path) << why;
  path->here->Sysctl("net.ipv4.ping_group_range", "0 0");  // datagram sockets for root
  path->here->CountPackets("input", "tooBig",
                           {"icmp type destination-unreachable icmp code frag-needed",
                            "icmpv6 type packet-too-big"});
  auto p = NewPinger();
  p->MaxRTT = 300ms;
  p->AddIPAddr(addr(kBehind4));
  p->AddIPAddr(addr(kBehind6));
  std::vector<std::string> seen;
  p->OnRecv = [&seen](const IPAddress& a, Duration) { seen.push_back(a.String()); };
  p->OnSendError = [&seen](const IPAddress&, const Error& err) { seen.push_back(errorSummary(err)); };
  testutil::InNetNS in(*path->here);
  ASSERT_TRUE(in.ok());
  auto cycle = [&](SocketKind kind, bool dontFragment, std::int64_t size) {
    p->Sockets = kind;
    p->DontFragment = dontFragment;
    p->Size = size;
    seen.clear();
    EXPECT_FALSE(p->Run());
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  const std::vector<std::string> replies = {"198.51.100.2", "2001:db8:1::2"};
  ASSERT_EQ(cycle(SocketKind::kRaw, false, 8), replies);  // neighbour discovery

  // Not too big for this host's own link: the router stops them and says why.
  EXPECT_TRUE(cycle(SocketKind::kRaw, true, 1400).empty());
  EXPECT_EQ(path->here->Counted("tooBig"), 2);
  EXPECT_EQ(p->Stats().Sent, 2);
  EXPECT_EQ(p->Stats().WriteErrors, 0);

  const std::vector<std::string> tooBigRaw = {
      "write ip4:icmp 0.0.0.0->198.51.100.2: sendto: message too long [kTooBig, errno 90]",
      "write ip6:ipv6-icmp ::->2001:db8:1::2: sendto: message too long [kTooBig, errno 90]"};
  EXPECT_EQ(cycle(SocketKind::kRaw, true, 1400), tooBigRaw);
  EXPECT_EQ(p->Stats().Sent, 0);
  EXPECT_EQ(p->Stats().WriteErrors, 2);
  EXPECT_EQ(cycle(SocketKind::kRaw, true, 1200), replies) << "small enough for the path";
  EXPECT_EQ(cycle(SocketKind::kRaw, false, 1400), replies) << "in fragments";

  EXPECT_EQ(cycle(SocketKind::kDatagram, true, 1400),
            (std::vector<std::string>{
                "write udp4 0.0.0.0->198.51.100.2: sendto: message too long [kTooBig, errno 90]",
                "write udp6 ::->2001:db8:1::2: sendto: message too long [kTooBig, errno 90]"}));
  EXPECT_EQ(cycle(SocketKind::kDatagram, true, 1200), replies);
  EXPECT_EQ(cycle(SocketKind::kDatagram, false, 1400), replies);
  EXPECT_EQ(path->here->Counted("tooBig"), 2) << "no request reached the router too big";
}

// A request too big for this host's own link fails at once, in the first cycle.
TEST(Options, DontFragmentRefusesARequestTooBigForTheLink) {
  ECHOROUND_REQUIRE_NETNS();
  std::string why;
  auto link = testutil::NetLink::Create(&why);
  ASSERT_TRUE(link) << why;
  link->here->Ip("link set " + link->hereIf + " mtu 1280");
  link->peer->Ip("link set " + link->peerIf + " mtu 1280");
  auto p = NewPinger();
  p->MaxRTT = 300ms;
  p->AddIPAddr(addr(kPeer4));
  p->AddIPAddr(addr(kPeer6));
  p->Size = 1300;
  p->DontFragment = true;
  std::vector<std::string> errors;
  p->OnSendError = [&errors](const IPAddress&, const Error& err) { errors.push_back(errorSummary(err)); };
  int replies = 0;
  p->OnRecv = [&replies](const IPAddress&, Duration) { ++replies; };
  testutil::InNetNS in(*link->here);
  ASSERT_TRUE(in.ok());
  ASSERT_FALSE(p->Run());
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors,
            (std::vector<std::string>{
                "write ip4:icmp 0.0.0.0->192.0.2.2: sendto: message too long [kTooBig, errno 90]",
                "write ip6:ipv6-icmp ::->2001:db8::2: sendto: message too long [kTooBig, errno 90]"}));
  EXPECT_EQ(replies, 0);
  p->DontFragment = false;
  ASSERT_FALSE(p->Run());
  EXPECT_EQ(replies, 2) << "in fragments";
}

}  // namespace
}  // namespace echoround
