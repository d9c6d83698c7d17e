// Datagram ICMP sockets ("ping sockets") and the choice of socket kind: on fake sockets
// which networks a cycle opens and how replies are matched on the kernel's identifier;
// as user 65534 without any capability, in namespaces whose ping_group_range admits it
// or not, what the system's sockets do.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "echoround/echoround.h"
#include "echoround/platform/sys_error.h"
#include "tests/fake_net.h"
#include "tests/testutil.h"

namespace echoround {
namespace {

using testutil::answerRequests;
using testutil::errorSummary;
using testutil::FakeNet;
using testutil::FakeSocket;
using namespace std::chrono_literals;

using testutil::addr;
using testutil::kLoop4;
using testutil::kLoop6;
using testutil::kPeer4;
using testutil::kPeer6;
constexpr unsigned kNobody = 65534;
constexpr int kKernelIdentifier = 4242;

struct Kinds : testutil::PingerOnFakeNet {
  std::map<std::string, Duration> reports;
  Kinds() : PingerOnFakeNet(100ms) {}
  void SetUp() override {
    p->OnRecv = [this](const IPAddress& a, Duration rtt) { reports[a.String()] = rtt; };
    // Datagram sockets get an identifier of the kernel's, as the system's do.
    net.onOpen = [](FakeSocket& s) {
      if (s.Network().rfind("udp", 0) == 0) s.identifier = kKernelIdentifier;
      answerRequests(s);
    };
  }
};

TEST_F(Kinds, EachKindOpensItsNetworksAndFallsBackOnlyWhenRawIsRefusedForLackOfPrivilege) {
  const struct {
    const char* why;
    SocketKind kind;
    std::map<std::string, Error> fail;
    std::vector<std::string> opened;
    const char* want;  // empty: the cycle ends without error
  } kCases[] = {
      {"raw", SocketKind::kRaw, {}, {"ip4:icmp", "ip6:ipv6-icmp"}, ""},
      {"datagram", SocketKind::kDatagram, {}, {"udp4", "udp6"}, ""},
      {"raw first, and raw opens", SocketKind::kRawThenDatagram, {}, {"ip4:icmp", "ip6:ipv6-icmp"}, ""},
      {"raw refused", SocketKind::kRawThenDatagram,
       {{"ip4:icmp", platform::sysError("socket", EPERM)},
        {"ip6:ipv6-icmp", platform::sysError("socket", EPERM)}},
       {"ip4:icmp", "udp4", "ip6:ipv6-icmp", "udp6"}, ""},
      {"both refused: the datagram socket's error", SocketKind::kRawThenDatagram,
       {{"ip4:icmp", platform::sysError("socket", EPERM)}, {"udp4", platform::sysError("socket", EACCES)}},
       {"ip4:icmp", "udp4"}, "listen udp4 : socket: permission denied [kPermission, errno 13]"},
      {"raw refused for another reason: no fallback", SocketKind::kRawThenDatagram,
       {{"ip4:icmp", platform::sysError("socket", EMFILE)}},
       {"ip4:icmp"}, "listen ip4:icmp : socket: too many open files [kSocket, errno 24]"},
      {"a setting refused: no fallback", SocketKind::kRawThenDatagram,
       {{"ip4:icmp", platform::sysError("setsockopt", EPERM)}},
       {"ip4:icmp"}, "listen ip4:icmp : setsockopt: operation not permitted [kPermission, errno 1]"},
      {"raw only", SocketKind::kRaw, {{"ip4:icmp", platform::sysError("socket", EPERM)}},
       {"ip4:icmp"}, "listen ip4:icmp : socket: operation not permitted [kPermission, errno 1]"},
  };
  p->AddIPAddr(addr(kPeer4));
  p->AddIPAddr(addr(kPeer6));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    FakeNet fresh;
    fresh.onOpen = net.onOpen;
    fresh.failListen = c.fail;
    testutil::useNet(*p, &fresh);
    p->Sockets = c.kind;
    reports.clear();
    const Error err = p->Run();
    EXPECT_EQ(fresh.listens(), c.opened);
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(reports.size(), 2u);
    } else {
      EXPECT_EQ(errorSummary(err), c.want);
    }
  }
}

TEST_F(Kinds, ADatagramSocketsRepliesAreMatchedOnTheKernelsIdentifier) {
  p->Sockets = SocketKind::kDatagram;
  p->AddIPAddr(addr(kPeer4));
  p->AddIPAddr(addr(kPeer6));
  ASSERT_FALSE(p->Run());
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& [a, rtt] : reports) EXPECT_GT(rtt, 0ns) << a << ": a true round trip";
  for (const auto& s : net.opened()) {
    for (const auto& d : s->sent()) EXPECT_EQ((d.msg[4] << 8) | d.msg[5], kKernelIdentifier);
  }
  EXPECT_EQ(p->Stats().ZeroRTT, 0);

  // A reply that carries another identifier than the socket's is no reply to this cycle.
  net.onOpen = [](FakeSocket& s) {
    s.identifier = kKernelIdentifier;
    answerRequests(s, 1, [](std::vector<std::uint8_t>& reply) { reply[5] ^= 1; });
  };
  ASSERT_FALSE(p->Run());
  EXPECT_EQ(p->Stats().Reported, 2);
  EXPECT_EQ(p->Stats().ZeroRTT, 2);
}

TEST_F(Kinds, ManyTargetsGetADatagramSocketPerWriterLaneEachMatchedOnItsOwnIdentifier) {
  p->Sockets = SocketKind::kDatagram;
  std::size_t targets = 0;
  for (const std::vector<std::uint8_t>& prefix : {std::vector<std::uint8_t>{192, 0, 2},
                                                std::vector<std::uint8_t>{198, 51, 100}}) {
    for (int host = 1; host < 255; ++host, ++targets) {
      std::vector<std::uint8_t> ip = prefix;
      ip.push_back(static_cast<std::uint8_t>(host));
      p->AddIPAddr(addr(ip));
    }
  }
  for (int i = 1; i <= 500; ++i, ++targets) {
    p->AddIPAddr(addr({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                       static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}));
  }
  // Each socket gets an identifier of its own, as the kernel gives them; |shift| makes
  // every socket answer with another identifier than its own.
  auto opening = [](int shift) {
    auto next = std::make_shared<int>(3000);
    return [next, shift](FakeSocket& s) {
      s.identifier = (*next)++;
      answerRequests(s, 1, [shift](std::vector<std::uint8_t>& reply) {
        const int id = ((reply[4] << 8) | reply[5]) + shift;
        reply[4] = static_cast<std::uint8_t>(id >> 8);
        reply[5] = static_cast<std::uint8_t>(id);
      });
    };
  };
  for (const int shift : {0, 1}) {
    SCOPED_TRACE(shift == 0 ? "own identifiers" : "another socket's identifier");
    FakeNet fresh;
    fresh.onOpen = opening(shift);
    testutil::useNet(*p, &fresh);
    reports.clear();
    ASSERT_FALSE(p->Run());
    // The send step to this many targets may use 5 lanes: the caller's and 4 writers.
    std::vector<std::string> want(5, "udp4");
    want.resize(10, "udp6");
    EXPECT_EQ(fresh.listens(), want);
    std::set<int> ids;
    for (const auto& s : fresh.opened()) ids.insert(s->Identifier());
    EXPECT_EQ(ids.size(), 10u);
    const CycleStats st = p->Stats();
    EXPECT_EQ(st.Sent, static_cast<std::int64_t>(targets));
    EXPECT_EQ(st.Reported, static_cast<std::int64_t>(targets)) << "summed over every socket";
    EXPECT_EQ(reports.size(), targets);
    if (shift == 0) {
      EXPECT_EQ(st.ZeroRTT, 0);
      for (const auto& [a, rtt] : reports) ASSERT_GT(rtt, 0ns) << a;
    } else {
      EXPECT_EQ(st.ZeroRTT, static_cast<std::int64_t>(targets)) << "not a reply to this cycle";
    }
  }
}

// Runs |body| in a child that entered namespace |ns| and then became user 65534, with no
// capability left; "become" when that failed.
std::string asNobodyIn(const testutil::NetNS& ns, const std::function<std::string()>& body) {
  return testutil::runInChild([&]() -> std::string {
    // For good: the child could not come back once it is user 65534.
    const int fd = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0 || !testutil::becomeUser(kNobody)) return "become";
    close(fd);
    return body();
  });
}

// One cycle of a pinger of |kind| on |targets|: its error and, per reply, the address and
// whether its round trip was positive.
std::string cycleText(SocketKind kind, const std::vector<std::vector<std::uint8_t>>& targets,
                      std::uint32_t mark = 0) {
  auto p = NewPinger();
  p->MaxRTT = 300ms;
  p->Sockets = kind;
  p->Mark = mark;
  for (const auto& t : targets) p->AddIPAddr(addr(t));
  std::map<std::string, bool> seen;
  p->OnRecv = [&seen](const IPAddress& a, Duration rtt) { seen[a.String()] = rtt > 0ns; };
  std::string out = errorSummary(p->Run());
  for (const auto& [a, positive] : seen) out += " " + a + (positive ? "" : "(0)");
  return out;
}

TEST(Datagram, AUserWithoutCapabilitiesPingsLoopbackAndAPeerWhereTheGroupRangeAdmitsIt) {
  ECHOROUND_REQUIRE_NETNS();
  std::string why;
  auto link = testutil::NetLink::Create(&why);
  ASSERT_TRUE(link) << why;
  link->here->Sysctl("net.ipv4.ping_group_range", "65534 65534");
  const std::string got = asNobodyIn(*link->here, [] {
    std::string out;
    // No capability: a raw socket is refused.
    const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    out += fd < 0 && errno == EPERM ? "no raw\n" : "raw\n";
    if (fd >= 0) close(fd);
    const std::vector<std::vector<std::uint8_t>> all = {kLoop4, kLoop6, kPeer4, kPeer6};
    cycleText(SocketKind::kDatagram, all);  // neighbour discovery with the peer
    out += cycleText(SocketKind::kDatagram, all) + "\n";
    out += cycleText(SocketKind::kRawThenDatagram, all) + "\n";
    out += cycleText(SocketKind::kRaw, {kLoop4}) + "\n";
    out += cycleText(SocketKind::kDatagram, {kLoop4}, 42) + "\n";
    return out;
  });
  EXPECT_EQ(got,
            "no raw\n"
            "none 127.0.0.1 192.0.2.2 2001:db8::2 ::1\n"
            "none 127.0.0.1 192.0.2.2 2001:db8::2 ::1\n"
            "listen ip4:icmp : socket: operation not permitted [kPermission, errno 1]\n"
            "listen udp4 : setsockopt: operation not permitted [kPermission, errno 1]\n");
}

TEST(Datagram, OutsideTheGroupRangeTheOpeningIsRefused) {
  ECHOROUND_REQUIRE_NETNS();
  std::string why;
  auto ns = testutil::NetNS::Create(&why);
  ASSERT_TRUE(ns) << why;
  ns->Sysctl("net.ipv4.ping_group_range", "1 0");  // no group at all
  const std::string got = asNobodyIn(*ns, [] {
    return cycleText(SocketKind::kDatagram, {kLoop4}) + "\n" +
           cycleText(SocketKind::kDatagram, {kLoop6}) + "\n" +
           cycleText(SocketKind::kRawThenDatagram, {kLoop4}) + "\n";
  });
  EXPECT_EQ(got,
            "listen udp4 : socket: permission denied [kPermission, errno 13]\n"
            "listen udp6 : socket: permission denied [kPermission, errno 13]\n"
            "listen udp4 : socket: permission denied [kPermission, errno 13]\n");
}

TEST(Datagram, TheFallbackPicksRawSocketsWhereTheyAreAllowed) {
  ECHOROUND_REQUIRE_RAW_SOCKETS();
  ECHOROUND_REQUIRE_NETNS();
  std::string why;
  auto ns = testutil::NetNS::Create(&why);
  ASSERT_TRUE(ns) << why;
  ns->Sysctl("net.ipv4.ping_group_range", "1 0");  // datagram sockets for nobody, root too
  testutil::InNetNS in(*ns);
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(cycleText(SocketKind::kDatagram, {kLoop4}),
            "listen udp4 : socket: permission denied [kPermission, errno 13]");
  EXPECT_EQ(cycleText(SocketKind::kRawThenDatagram, {kLoop4, kLoop6}), "none 127.0.0.1 ::1");
}

}  // namespace
}  // namespace echoround
