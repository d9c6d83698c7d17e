// Whole cycles on the system's raw sockets: loopback, a peer in a network namespace, and
// a process without the raw-socket privilege.
#include <arpa/inet.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "echoround/echoround.h"
#include "tests/testutil.h"

namespace echoround {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const IPAddress> addr(std::vector<std::uint8_t> ip, std::string zone = "") {
  return std::make_shared<const IPAddress>(IPAddress{std::move(ip), std::move(zone)});
}

const std::vector<std::uint8_t> kLoop4 = {127, 0, 0, 1};
const std::vector<std::uint8_t> kLoop6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Runs |cycles| cycles and counts the reports per address text; fails the test on a
// cycle error or a non-positive RTT.
std::map<std::string, int> runCycles(Pinger& p, int cycles) {
  std::map<std::string, int> seen;
  p.OnRecv = [&seen](const IPAddress& a, Duration rtt) {
    ++seen[a.String()];
    EXPECT_GT(rtt, 0ns) << a.String();
    EXPECT_LT(rtt, 1s) << a.String();
  };
  for (int i = 0; i < cycles; ++i) {
    Error err = p.Run();
    EXPECT_FALSE(err) << err.Text();
  }
  return seen;
}

TEST(RawSockets, LoopbackAnswersEveryCycleWithAPositiveRTT) {
  ECHOROUND_REQUIRE_RAW_SOCKETS();
  testutil::OwnLoopback loopback;
  auto p = NewPinger();
  p->MaxRTT = 200ms;
  p->AddIPAddr(addr(kLoop4));
  p->AddIPAddr(addr(kLoop6));
  // 127.0.0.1 also delivers our own request to the raw socket before the kernel's reply:
  // that request must be passed over, not reported, so the real reply is matched.
  EXPECT_EQ(runCycles(*p, 3), (std::map<std::string, int>{{"127.0.0.1", 3}, {"::1", 3}}));
}

TEST(RawSockets, NothingLeaksAcrossManyCycles) {
  ECHOROUND_REQUIRE_RAW_SOCKETS();
  testutil::OwnLoopback loopback;
  auto p = NewPinger();
  p->MaxRTT = 20ms;
  p->AddIPAddr(addr(kLoop4));
  p->AddIPAddr(addr(kLoop6));
  runCycles(*p, 2);  // let one-time allocations of the process happen first
  const size_t fds = testutil::countEntries("/proc/self/fd");
  const size_t tasks = testutil::countEntries("/proc/self/task");
  auto seen = runCycles(*p, 30);
  EXPECT_EQ(seen["127.0.0.1"], 30);
  EXPECT_EQ(seen["::1"], 30);
  EXPECT_EQ(testutil::countEntries("/proc/self/fd"), fds);
  EXPECT_EQ(testutil::countEntries("/proc/self/task"), tasks);
}

TEST(RawSockets, APeerInANamespaceAnswersAndAnAbsentHostDoesNot) {
  ECHOROUND_REQUIRE_NETNS();
  std::string why;
  auto link = testutil::NetLink::Create(&why);
  ASSERT_TRUE(link) << why;
  // The peer's link-local address, reached through our end of the link.
  auto ll = link->peer->Exec({"ip", "-6", "-o", "addr", "show", "dev", link->peerIf, "scope", "link"});
  const auto at = ll.out.find("fe80::");
  ASSERT_NE(at, std::string::npos) << ll.out << ll.err;
  const std::string peerLinkLocal = ll.out.substr(at, ll.out.find('/', at) - at);

  auto p = NewPinger();
  p->MaxRTT = 300ms;
  p->AddIPAddr(addr({192, 0, 2, 2}));
  p->AddIPAddr(addr({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}));
  p->AddIPAddr(addr({192, 0, 2, 3}));  // on the link, but no host has it
  std::vector<std::uint8_t> llBytes(16);
  ASSERT_EQ(inet_pton(AF_INET6, peerLinkLocal.c_str(), llBytes.data()), 1) << peerLinkLocal;
  p->AddIPAddr(addr(llBytes, link->hereIf));

  std::map<std::string, int> seen;
  {
    testutil::InNetNS in(*link->here);
    ASSERT_TRUE(in.ok());
    // The first cycle may lose a reply to neighbour discovery; count from the second.
    runCycles(*p, 1);
    seen = runCycles(*p, 2);
  }
  EXPECT_EQ(seen, (std::map<std::string, int>{{"192.0.2.2", 2},
                                              {"2001:db8::2", 2},
                                              {peerLinkLocal + "%" + link->hereIf, 2}}));
  // Four requests written, three answered; on a quiet link nothing else comes or is lost.
  const CycleStats s = p->Stats();
  EXPECT_EQ(s.Sent, 4);
  EXPECT_EQ(s.Reported, 3);
  EXPECT_EQ(s.WriteErrors + s.ZeroRTT + s.NotTarget + s.NotEchoReply + s.Duplicate +
                s.Unreadable + s.LeftQueued + s.KernelDrops,
            0);
}

// Drops CAP_NET_RAW from this process's capability sets.
bool dropNetRaw() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
  data[CAP_NET_RAW / 32].permitted &= ~(1u << (CAP_NET_RAW % 32));
  data[CAP_NET_RAW / 32].inheritable &= ~(1u << (CAP_NET_RAW % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

TEST(RawSockets, WithoutThePrivilegeEachCycleFailsAtOnceWithTheSocketError) {
  ECHOROUND_REQUIRE_RAW_SOCKETS();
  const struct {
    std::vector<std::uint8_t> ip;
    const char* want;
  } kCases[] = {
      {kLoop4, "listen ip4:icmp : socket: operation not permitted"},
      {kLoop6, "listen ip6:ipv6-icmp : socket: operation not permitted"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    // A cycle that waited its window would end the child by its time limit.
    const std::string got = testutil::runInChild(
        [&c]() -> std::string {
          if (!dropNetRaw()) return "capset failed";
          auto p = NewPinger();
          p->MaxRTT = 30s;
          p->AddIPAddr(addr(c.ip));
          std::string out;
          for (int i = 0; i < 2; ++i) out += testutil::errorSummary(p->Run()) + "\n";
          return out;
        },
        10s);
    const std::string line = std::string(c.want) + " [kPermission, errno 1]\n";
    EXPECT_EQ(got, line + line);
  }
}

}  // namespace
}  // namespace echoround
