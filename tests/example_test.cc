// The monitoring example in examples/: its summary per target over real sockets, on
// loopback and against a peer in a network namespace, and its failures.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/packaging_util.h"
#include "tests/testutil.h"

namespace echoround {
namespace {

using testutil::cutPrefix;
using testutil::describe;
using testutil::isPositiveDurationText;
using testutil::ProcResult;
using testutil::runProcess;
using testutil::splitLines;

const std::string kMonitor = std::string(ECHOROUND_BUILD_DIR) + "/examples/monitor";

// True for "ADDR: N/N replies, 0% loss, RTT min/avg/max D/D/D" with positive durations.
bool allReplied(const std::string& line, const std::string& addr, int cycles) {
  const std::string n = std::to_string(cycles);
  std::string_view rtts;
  if (!cutPrefix(line, addr + ": " + n + "/" + n + " replies, 0% loss, RTT min/avg/max ", &rtts))
    return false;
  for (int i = 0; i < 3; ++i) {
    const std::size_t slash = i < 2 ? rtts.find('/') : rtts.size();
    if (slash == std::string_view::npos || !isPositiveDurationText(rtts.substr(0, slash)))
      return false;
    rtts = rtts.substr(std::min(slash + 1, rtts.size()));
  }
  return true;
}

// The accounting line of a run in which every request got its one reply or none, and
// nothing else came.
std::string accounting(int sent, int writeErrors, int reported) {
  return "accounting: " + std::to_string(sent) + " sent, " + std::to_string(writeErrors) +
         " write errors, " + std::to_string(reported) +
         " reported (0 with RTT 0), 0 duplicates, 0 left queued, 0 kernel drops, 0 not from a "
         "target, 0 not echo replies, 0 unreadable";
}

// Waits until |ifname| in |ns| is operationally up. Until then the kernel drops what is
// sent on it, neighbour solicitations included, and the first request would go out only
// with the neighbour's retry a second later.
void waitUntilUp(const testutil::NetNS& ns, const std::string& ifname) {
  for (int i = 0; i < 100; ++i) {
    ProcResult r = runProcess({"ip", "-n", ns.name(), "-o", "link", "show", "dev", ifname});
    if (r.out.find(" state UP ") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << ifname << " in " << ns.name() << " did not come up";
}

TEST(Example, SummarisesLoopbackTargetsOfBothFamiliesInCommandLineOrder) {
  ECHOROUND_REQUIRE_NETNS();
  // A namespace of its own: a raw socket also receives the replies to other programs'
  // pings of the loopback addresses, which would count as replies of another cycle.
  std::string why;
  std::unique_ptr<testutil::NetNS> ns = testutil::NetNS::Create(&why);
  ASSERT_TRUE(ns) << why;
  // The mapped form is the same target as 127.0.0.1 and is summarised once.
  ProcResult r = ns->Exec({kMonitor, "-c", "2", "::1", "127.0.0.1", "::ffff:127.0.0.1"});
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_TRUE(allReplied(lines[0], "::1", 2)) << lines[0];
  EXPECT_TRUE(allReplied(lines[1], "127.0.0.1", 2)) << lines[1];
  EXPECT_EQ(lines[2], accounting(4, 0, 4));
}

TEST(Example, CountsLossOfATargetThatNeverReplies) {
  ECHOROUND_REQUIRE_NETNS();
  std::string why;
  std::unique_ptr<testutil::NetLink> link = testutil::NetLink::Create(&why);
  ASSERT_TRUE(link) << why;
  // 192.0.2.9 has no host: a fixed neighbour entry sends its requests to a MAC address
  // nobody has, so they vanish without an error.
  link->here->Ip("neigh add 192.0.2.9 lladdr 02:00:00:00:00:09 dev " + link->hereIf +
                 " nud permanent");
  waitUntilUp(*link->here, link->hereIf);
  waitUntilUp(*link->peer, link->peerIf);

  ProcResult r = link->here->Exec({kMonitor, "-c", "2", "192.0.2.2", "2001:db8::2", "192.0.2.9"});
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  std::vector<std::string> lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_TRUE(allReplied(lines[0], "192.0.2.2", 2)) << lines[0];
  EXPECT_TRUE(allReplied(lines[1], "2001:db8::2", 2)) << lines[1];
  EXPECT_EQ(lines[2], "192.0.2.9: 0/2 replies, 100% loss");
  // Every request was written and nothing was lost on this host: the loss is the network's.
  EXPECT_EQ(lines[3], accounting(6, 0, 4));
}

TEST(Example, SetsTheSocketsSettingsAndWritesFailedWritesAsTheyHappen) {
  ECHOROUND_REQUIRE_NETNS();
  std::string why;
  std::unique_ptr<testutil::NetNS> ns = testutil::NetNS::Create(&why);
  ASSERT_TRUE(ns) << why;
  ns->CountPackets("output", "asSet",
                   {"ip ttl 7 ip dscp ef meta mark 0x2a icmp type echo-request",
                    "ip6 hoplimit 7 ip6 dscp ef meta mark 0x2a icmpv6 type echo-request"});
  // 2001:db8::9 has no route here: its write fails.
  ProcResult r = ns->Exec({kMonitor, "-c", "2", "-source", "127.0.0.1", "-source6", "::1",
                           "-interface", "lo", "-ttl", "7", "-tclass", "184", "-mark", "42",
                           "127.0.0.1", "::1", "2001:db8::9"});
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  std::vector<std::string> lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_TRUE(allReplied(lines[0], "127.0.0.1", 2)) << lines[0];
  EXPECT_TRUE(allReplied(lines[1], "::1", 2)) << lines[1];
  EXPECT_EQ(lines[2], "2001:db8::9: 0/2 replies, 100% loss");
  EXPECT_EQ(lines[3], accounting(4, 2, 4));
  const std::string failed = ": write ip6:ipv6-icmp ::1->2001:db8::9: sendto: network is unreachable\n";
  EXPECT_EQ(r.err, "cycle 1" + failed + "cycle 2" + failed);
  EXPECT_EQ(ns->Counted("asSet"), 4);
}

TEST(Example, PingsWithDatagramSocketsWithoutAnyCapability) {
  ECHOROUND_REQUIRE_NETNS();
  std::string why;
  std::unique_ptr<testutil::NetNS> ns = testutil::NetNS::Create(&why);
  ASSERT_TRUE(ns) << why;
  ns->Sysctl("net.ipv4.ping_group_range", "65534 65534");
  ProcResult r = ns->Exec({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           "--inh-caps=-all", kMonitor, "-c", "2", "-sockets", "datagram",
                           "127.0.0.1", "::1"});
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  std::vector<std::string> lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_TRUE(allReplied(lines[0], "127.0.0.1", 2)) << lines[0];
  EXPECT_TRUE(allReplied(lines[1], "::1", 2)) << lines[1];
}

TEST(Example, ReportsFailedCyclesOnStandardErrorAndExitsWithOne) {
  // As root, CAP_NET_RAW is dropped for the run; any other user lacks it anyway.
  std::vector<std::string> argv = {kMonitor, "-c", "2", "127.0.0.1"};
  if (testutil::isRoot()) {
    argv = {"capsh", "--drop=cap_net_raw", "--", "-c",
            "exec \"$0\" \"$@\"", kMonitor, "-c", "2", "127.0.0.1"};
  }
  ProcResult r = runProcess(argv);
  EXPECT_EQ(r.exitCode, 1) << describe(r);
  EXPECT_EQ(r.out, "127.0.0.1: no cycle completed\n" + accounting(0, 0, 0) + "\n");
  // A later cycle would fail alike: the run ends with the first.
  EXPECT_EQ(r.err,
            "cycle 1: listen ip4:icmp : socket: operation not permitted\n"
            "monitor: stopped: not permitted: raw sockets need CAP_NET_RAW, datagram sockets "
            "a group within net.ipv4.ping_group_range, -mark CAP_NET_ADMIN\n");

  // So would a setting out of range, which the library refuses.
  r = runProcess({kMonitor, "-c", "3", "-ttl", "256", "127.0.0.1"});
  EXPECT_EQ(r.exitCode, 1) << describe(r);
  EXPECT_EQ(r.err,
            "cycle 1: listen ip4:icmp : setsockopt: invalid argument\n"
            "monitor: stopped: a setting is out of range\n");
}

TEST(Example, RejectsABadCommandLineWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "monitor: no address given"},
      {{"localhost"}, "monitor: not an IP address: localhost"},
      {{"127.0.0.1", "-c"}, "monitor: -c needs a value"},
      {{"-c", "-1", "127.0.0.1"}, "monitor: bad cycle count: -1"},
      {{"-c", "2x", "127.0.0.1"}, "monitor: bad cycle count: 2x"},
      {{"-sockets", "ping", "127.0.0.1"}, "monitor: bad socket kind: ping"},
      {{"-mark", "-1", "127.0.0.1"}, "monitor: bad mark: -1"},
      {{"-ttl", "x", "127.0.0.1"}, "monitor: bad number: x"},
      {{"127.0.0.1", "-interface"}, "monitor: -interface needs a value"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kMonitor};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.message);
    ProcResult r = runProcess(argv);
    EXPECT_EQ(r.exitCode, 2) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message +
                         "\nusage: monitor [-c cycles] [-sockets raw|datagram|raw-then-datagram]\n"
                         "               [-source addr] [-source6 addr] [-interface name]\n"
                         "               [-ttl hops] [-tclass byte] [-mark n] address...\n");
  }
}

}  // namespace
}  // namespace echoround
