// The counts of a cycle (Pinger::Stats) and OnSendError, over whole cycles on fake
// sockets: what was written, what failed, what came back and what was left unprocessed.
#include <algorithm>
#include <cerrno>
#include <future>
#include <stdexcept>
#include <thread>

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
using testutil::kHere4;
using testutil::kPeer4;
using testutil::kHere6;

// Puts the counters into one labelled string, so a single EXPECT_EQ compares them together and a
// mismatch prints both sets in full. A counter left out here would go unchecked by the tests that
// compare whole texts.
std::string statsText(const CycleStats& s) {
  return "sent " + std::to_string(s.Sent) + ", write errors " + std::to_string(s.WriteErrors) +
         ", reported " + std::to_string(s.Reported) + " (" + std::to_string(s.ZeroRTT) +
         " zero), not target " + std::to_string(s.NotTarget) + ", not echo reply " +
         std::to_string(s.NotEchoReply) + ", duplicate " + std::to_string(s.Duplicate) +
         ", unreadable " + std::to_string(s.Unreadable) + ", left queued " +
         std::to_string(s.LeftQueued) + ", kernel drops " + std::to_string(s.KernelDrops);
}

// Two IPv4 targets and one IPv6 target, so a cycle without failures sends 3 requests over two
// sockets. The reports counter runs on across cycles; a test that needs the number for one cycle
// sets it back to 0 itself.
struct Accounting : testutil::PingerOnFakeNet {
  int reports = 0;
  Accounting() : PingerOnFakeNet(100ms) {}
  void SetUp() override {
    p->OnRecv = [this](const IPAddress&, Duration) { ++reports; };
    p->AddIPAddr(addr(kHere4));
    p->AddIPAddr(addr(kPeer4));
    p->AddIPAddr(addr(kHere6));
  }
};

TEST_F(Accounting, CountsRequestsRepliesAndSecondRepliesOfEachCycleAfresh) {
  EXPECT_EQ(statsText(p->Stats()), statsText(CycleStats())) << "all zero before the first Run";
  // Each request is answered twice: the first reply of a target is reported and the second counted
  // as duplicate, which gives 3 and 3 below.
  net.onOpen = [](FakeSocket& s) { answerRequests(s, 2); };
  CycleStats during;
  // OnIdle is called from inside Run(), so this reads the counts before the cycle has returned.
  p->OnIdle = [&] { during = p->Stats(); };
  // The second pass shows that counts do not add up over cycles: a running total would say sent 6.
  // It also makes the zero seen in OnIdle meaningful, since a finished cycle with counts of its
  // own came before.
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(p->Run());
    EXPECT_EQ(statsText(p->Stats()),
              "sent 3, write errors 0, reported 3 (0 zero), not target 0, not echo reply 0, "
              "duplicate 3, unreadable 0, left queued 0, kernel drops 0");
    EXPECT_EQ(statsText(during), statsText(CycleStats())) << "zero while a cycle runs";
  }
  // A cycle whose socket cannot be opened counts nothing.
  net.failListen["ip4:icmp"] = platform::sysError("socket", EPERM);
  ASSERT_TRUE(p->Run());
  EXPECT_EQ(statsText(p->Stats()), statsText(CycleStats()));
}

TEST_F(Accounting, AFailedWriteGoesToOnSendErrorOnTheCallingThreadAndIsCounted) {
  net.onOpen = [](FakeSocket& s) {
    answerRequests(s);
    s.writeResult = [](const IPAddress& dst, int) {
      return dst.String() == "192.0.2.2" ? ENETUNREACH : dst.String() == "2001:db8::1" ? ENOBUFS : 0;
    };
  };
  std::vector<std::string> errors;
  std::vector<std::thread::id> threads;
  p->OnSendError = [&](const IPAddress& a, const Error& err) {
    errors.push_back(a.String() + ": " + errorSummary(err));
    threads.push_back(std::this_thread::get_id());
  };
  ASSERT_FALSE(p->Run()) << "a failed write is no error of the cycle";
  // Sorting keeps the check independent of the order in which the targets are written to.
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "192.0.2.2: write ip4:icmp 0.0.0.0->192.0.2.2: sendto: network is "
                        "unreachable [kSocket, errno 101]",
                        "2001:db8::1: write ip6:ipv6-icmp ::->2001:db8::1: sendto: no buffer "
                        "space available [kSocket, errno 105]",
                    }));
  // Comparing whole vectors also proves that there were exactly two calls. The callback fills both
  // vectors without a lock, which relies on this thread making the calls.
  EXPECT_EQ(threads, std::vector<std::thread::id>(2, std::this_thread::get_id()));
  EXPECT_EQ(reports, 1);
  // Sent leaves out failed writes: 3 targets are 1 sent plus 2 write errors.
  EXPECT_EQ(p->Stats().Sent, 1);
  EXPECT_EQ(p->Stats().WriteErrors, 2);

  // Without OnSendError the failures are still counted.
  p->OnSendError = nullptr;
  ASSERT_FALSE(p->Run());
  EXPECT_EQ(p->Stats().WriteErrors, 2);

  // What it throws ends the cycle and goes on to Run()'s caller, as from OnRecv.
  p->OnSendError = [](const IPAddress&, const Error& err) { throw std::runtime_error(err.Text()); };
  EXPECT_THROW((void)p->Run(), std::runtime_error);
  for (const auto& s : net.opened()) EXPECT_TRUE(s->closed());
  // Earlier cycles have counted here too. The write failures are still in place, so the last cycle
  // alone must add exactly 1.
  reports = 0;
  p->OnSendError = nullptr;
  ASSERT_FALSE(p->Run());
  EXPECT_EQ(reports, 1) << "the next cycle runs as usual";
}

TEST_F(Accounting, RepliesNotProcessedWhenTheWindowClosesAreLeftQueued) {
  // Every reply comes at once, and the first report takes longer than the window.
  net.onOpen = [](FakeSocket& s) { answerRequests(s); };
  // This replaces the fixture's OnRecv, so it has to count by itself. Sleeping in the first call
  // holds up Run()'s own thread until the window is over, with the other replies still waiting.
  p->OnRecv = [this](const IPAddress&, Duration) {
    if (++reports == 1) std::this_thread::sleep_for(2 * p->MaxRTT);
  };
  ASSERT_FALSE(p->Run());
  const CycleStats s = p->Stats();
  EXPECT_EQ(s.Sent, 3);
  // How many replies get processed depends on timing, so only the sum is exact: 1 reported goes
  // with 2 left queued, for example.
  EXPECT_GE(s.Reported, 1);
  EXPECT_EQ(s.Reported + s.LeftQueued, 3) << statsText(s);
}

}  // namespace
}  // namespace echoround
