// Whole ping cycles on fake sockets: opening failures, failed reads, replies, ending.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "echoround/echoround.h"
#include "echoround/pinger_internal.h"
#include "echoround/platform/sys_error.h"
#include "echoround/echo.h"
#include "tests/fake_net.h"
#include "tests/testutil.h"

namespace echoround {
namespace {

using testutil::FakeNet;
using testutil::FakeSocket;
using testutil::answerRequests;
using namespace std::chrono_literals;

using testutil::addr;
using testutil::kHere4;
using testutil::kPeer4;
using testutil::kHere6;

struct Cycle : testutil::PingerOnFakeNet {
  std::vector<std::pair<std::string, Duration>> reports;
  int idles = 0;
  std::thread::id callbackThread;

  Cycle() : PingerOnFakeNet(150ms) {}
  void SetUp() override {
    p->OnRecv = [this](const IPAddress& a, Duration rtt) {
      reports.emplace_back(a.String(), rtt);
      callbackThread = std::this_thread::get_id();
    };
    p->OnIdle = [this] { ++idles; };
  }
};

TEST_F(Cycle, WithoutTargetsOpensNothingAndWaitsOneWindow) {
  const auto t0 = std::chrono::steady_clock::now();
  Error err = p->Run();
  EXPECT_FALSE(err);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, p->MaxRTT);
  EXPECT_TRUE(net.listens().empty());
  EXPECT_EQ(idles, 1);
  EXPECT_FALSE(p->Err());
}

TEST_F(Cycle, ReportsEachTargetOnceOnTheCallingThreadAndClosesIPv6First) {
  std::vector<std::string> closes;
  net.onOpen = [&](FakeSocket& s) {
    answerRequests(s, 2);  // every reply comes twice; only the first counts
    s.onClose = [&closes](const std::string& n) { closes.push_back(n); };
  };
  p->AddIPAddr(addr(kHere4));
  p->AddIPAddr(addr(kPeer4));
  p->AddIPAddr(addr(kHere6));
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    reports.clear();
    closes.clear();
    Error err = p->Run();
    ASSERT_FALSE(err) << err.Text();
    std::map<std::string, int> seen;
    for (auto& [a, rtt] : reports) {
      ++seen[a];
      EXPECT_GE(rtt, 0ns);
      EXPECT_LT(rtt, 1s);
    }
    EXPECT_EQ(seen, (std::map<std::string, int>{{"192.0.2.1", 1}, {"192.0.2.2", 1}, {"2001:db8::1", 1}}));
    EXPECT_EQ(callbackThread, std::this_thread::get_id());
    EXPECT_EQ(idles, cycle + 1);
    EXPECT_EQ(closes, (std::vector<std::string>{"ip6:ipv6-icmp", "ip4:icmp"}));
  }
  EXPECT_EQ(net.listens().size(), 4u) << "each cycle opens its own sockets";
}

TEST_F(Cycle, OnlyIPv4TargetsOpenOnlyTheIPv4Socket) {
  p->AddIPAddr(addr(kHere4));
  ASSERT_FALSE(p->Run());
  EXPECT_EQ(net.listens(), std::vector<std::string>{"ip4:icmp"});
}

TEST_F(Cycle, AFailedOpeningEndsTheCycleAtOnce) {
  p->MaxRTT = 20s;  // a cycle that waited its window would hit the test's time limit
  net.failListen["ip4:icmp"] = platform::sysError("socket", EPERM);
  p->AddIPAddr(addr(kHere4));
  p->AddIPAddr(addr(kHere6));
  for (int i = 0; i < 2; ++i) {
    Error err = p->Run();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "listen ip4:icmp : socket: operation not permitted");
    EXPECT_EQ(p->Err().Text(), err.Text());
  }
  EXPECT_EQ(net.listens(), (std::vector<std::string>{"ip4:icmp", "ip4:icmp"}));
  EXPECT_EQ(idles, 0);
  EXPECT_TRUE(reports.empty());
}

TEST_F(Cycle, AFailedIPv6OpeningClosesTheIPv4SocketAndSendsNothing) {
  p->MaxRTT = 20s;
  net.failListen["ip6:ipv6-icmp"] = platform::sysError("bind", EADDRNOTAVAIL);
  p->AddIPAddr(addr(kHere4));
  p->AddIPAddr(addr(kHere6));
  Error err = p->Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "listen ip6:ipv6-icmp : bind: cannot assign requested address");
  auto opened = net.opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0]->closed());
  EXPECT_EQ(opened[0]->attempts(), 0);
  EXPECT_EQ(idles, 0);
}

TEST_F(Cycle, AFailedReadEndsTheCycleEarlyWithoutOnIdle) {
  p->MaxRTT = 20s;
  net.onOpen = [](FakeSocket& s) { s.FailRead(Error("recvfrom: " + platform::errnoText(EBADF))); };
  p->AddIPAddr(addr(kHere4));
  Error err = p->Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "read ip4:icmp 0.0.0.0: recvfrom: bad file descriptor");
  EXPECT_EQ(p->Err().Text(), err.Text());
  EXPECT_EQ(idles, 0);

  // The next cycle starts afresh.
  net.onOpen = nullptr;
  p->MaxRTT = 150ms;
  EXPECT_FALSE(p->Run());
  EXPECT_EQ(idles, 1);
}

TEST_F(Cycle, OfTwoFailedReadsOneIsReported) {
  p->MaxRTT = 20s;
  net.onOpen = [](FakeSocket& s) {
    s.FailRead(Error("recvfrom: " + platform::errnoText(s.Network() == "ip4:icmp" ? ENOMEM : EBADF)));
  };
  p->AddIPAddr(addr(kHere4));
  p->AddIPAddr(addr(kHere6));
  Error err = p->Run();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text() == "read ip4:icmp 0.0.0.0: recvfrom: cannot allocate memory" ||
              err.Text() == "read ip6:ipv6-icmp ::: recvfrom: bad file descriptor")
      << err.Text();
}

TEST_F(Cycle, ASendStepErrorIsTheCyclesErrorAfterTheWholeWindow) {
  p->AddIPAddr(addr(kHere4));
  p->Size = 70000;
  Error err = p->Run();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("encode echo request"), std::string::npos);
  EXPECT_EQ(idles, 1);
}

TEST_F(Cycle, RefusesANonPositiveWindowAndASecondRunAtOnce) {
  p->AddIPAddr(addr(kHere4));
  p->MaxRTT = 0ns;
  Error err = p->Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "echoround: MaxRTT must be positive, not 0ns");
  EXPECT_TRUE(net.listens().empty());

  p->MaxRTT = 300ms;
  auto first = std::async(std::launch::async, [&] { return p->Run(); });
  while (net.listens().empty()) std::this_thread::sleep_for(1ms);
  Error second = p->Run();
  ASSERT_TRUE(second);
  EXPECT_EQ(second.Text(), "echoround: Run called while another Run of the same Pinger is running");
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(p->Err()) << "the refused call leaves the running cycle's outcome alone";
}

TEST_F(Cycle, ErrIsNoneBeforeTheFirstRunAndWhileACycleRuns) {
  EXPECT_FALSE(p->Err());
  net.failListen["ip4:icmp"] = platform::sysError("socket", EPERM);
  p->AddIPAddr(addr(kHere4));
  ASSERT_TRUE(p->Run());
  net.failListen.clear();
  std::promise<Error> during;
  p->OnIdle = [&] { during.set_value(p->Err()); };
  EXPECT_FALSE(p->Run());
  EXPECT_FALSE(during.get_future().get()) << "the previous cycle's error is gone once a new one starts";
}


// Stop() ends a cycle as the end of its window would: OnIdle is called, Run() returns no
// error of its own, and the sockets and threads are gone. The window of 20 s would hit
// the test's time limit if Stop() did not end it.
TEST_F(Cycle, StopFromAnotherThreadEndsTheWindowAtOnce) {
  p->MaxRTT = 20s;
  net.onOpen = [](FakeSocket& s) { answerRequests(s); };
  p->AddIPAddr(addr(kHere4));
  p->AddIPAddr(addr(kHere6));
  std::atomic<bool> started{false};
  p->OnRecv = [&](const IPAddress& a, Duration) {
    reports.emplace_back(a.String(), Duration{});
    started = true;
  };
  std::thread stopper([&] {
    while (!started) std::this_thread::sleep_for(1ms);
    p->Stop();
    p->Stop();  // a second call changes nothing
  });
  const auto t0 = std::chrono::steady_clock::now();
  Error err = p->Run();
  stopper.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(idles, 1);
  EXPECT_FALSE(reports.empty());
  for (auto& s : net.opened()) EXPECT_TRUE(s->closed());
}

TEST_F(Cycle, StopFromOnRecvEndsTheCycleAfterThatCallback) {
  p->MaxRTT = 20s;
  net.onOpen = [](FakeSocket& s) { answerRequests(s); };
  p->AddIPAddr(addr(kHere4));
  p->OnRecv = [this](const IPAddress& a, Duration rtt) {
    reports.emplace_back(a.String(), rtt);
    p->Stop();
  };
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(p->Run());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(idles, 1);
}

TEST_F(Cycle, StopWhileNoCycleRunsLeavesTheNextCycleWhole) {
  p->AddIPAddr(addr(kHere4));
  p->Stop();
  p->OnIdle = [this] {
    ++idles;
    p->Stop();  // the window has ended already: nothing to stop, nothing kept
  };
  for (int i = 0; i < 2; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(p->Run());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, p->MaxRTT);
  }
  EXPECT_EQ(idles, 2);
}

TEST_F(Cycle, StopDuringTheSendStepSendsNoMoreRequests) {
  p->MaxRTT = 20s;
  constexpr int kTargets = 5000;
  for (int i = 0; i < kTargets; ++i) {
    p->AddIPAddr(addr({198, 51, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i % 256)}));
  }
  std::atomic<int> writes{0};
  net.onOpen = [&](FakeSocket& s) {
    s.onWrite = [&](FakeSocket&, const std::vector<std::uint8_t>&, const IPAddress&) {
      if (++writes == 10) p->Stop();
    };
  };
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(p->Run());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_LT(writes.load(), kTargets);
  EXPECT_EQ(idles, 1);
}

// The usual way to stop on SIGTERM: every thread blocks the signal, one waits for it with
// sigwait() and calls Stop().
TEST_F(Cycle, StopFromASigwaitThread) {
  p->MaxRTT = 20s;
  p->AddIPAddr(addr(kHere4));
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  std::thread waiter([&] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0 && sig == SIGUSR2) p->Stop();
  });
  std::atomic<bool> opened{false};
  net.onOpen = [&](FakeSocket&) { opened = true; };
  std::thread sender([&] {
    while (!opened) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    pthread_kill(waiter.native_handle(), SIGUSR2);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(p->Run());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  sender.join();
  waiter.join();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(idles, 1);
}

// Replies that are not a target's own (another pinger's identifier, a short one) do not
// hide the real one; a target that got nothing else is reported with 0 when the window
// ends, before OnIdle.
TEST_F(Cycle, AForeignReplyDoesNotHideTheRealOneAndAloneIsReportedAtTheEnd) {
  std::vector<std::string> events;
  p->OnRecv = [&](const IPAddress& a, Duration rtt) {
    reports.emplace_back(a.String(), rtt);
    events.push_back("recv " + a.String());
  };
  p->OnIdle = [&] { events.push_back("idle"); };
  net.onOpen = [](FakeSocket& s) {
    s.onWrite = [](FakeSocket& self, const std::vector<std::uint8_t>& msg, const IPAddress& dst) {
      std::vector<std::uint8_t> reply = msg;
      reply[0] = msg[0] == 8 ? 0 : 129;
      std::vector<std::uint8_t> foreign = reply;
      foreign[5] ^= 0x5a;                                        // another identifier
      const std::vector<std::uint8_t> shortReply(reply.begin(), reply.begin() + 12);  // 4 data bytes
      self.Deliver(foreign, dst);
      self.Deliver(shortReply, dst);
      if (dst.String() == "192.0.2.1") self.Deliver(reply, dst);  // the other gets only these
    };
  };
  p->AddIPAddr(addr(kHere4));
  p->AddIPAddr(addr(kPeer4));
  ASSERT_FALSE(p->Run());
  std::map<std::string, Duration> rtt(reports.begin(), reports.end());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_GT(rtt["192.0.2.1"], 0ns);
  EXPECT_EQ(rtt["192.0.2.2"], 0ns);
  EXPECT_EQ(events, (std::vector<std::string>{"recv 192.0.2.1", "recv 192.0.2.2", "idle"}));
}

// OnRecvTarget hands back the very records given to AddIPAddr (the later one of a target
// added twice, the IPv4-mapped form as given), right after OnRecv and with its round
// trip, also for a target reported with 0 at the window's end.
TEST_F(Cycle, OnRecvTargetGetsTheRecordAsAddedRightAfterOnRecv) {
  const auto mapped = addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1});
  const auto foreignOnly = addr(kPeer4);
  const auto replaced = addr(kHere6);
  const auto v6 = addr(kHere6);
  p->AddIPAddr(mapped);
  p->AddIPAddr(foreignOnly);
  p->AddIPAddr(replaced);
  p->AddIPAddr(v6);
  std::vector<std::pair<std::string, Duration>> events;
  p->OnRecv = [&](const IPAddress& a, Duration rtt) { events.emplace_back("recv " + a.String(), rtt); };
  p->OnRecvTarget = [&](const std::shared_ptr<const IPAddress>& t, Duration rtt) {
    const std::string which = t == mapped ? "mapped" : t == foreignOnly ? "foreignOnly"
                              : t == v6   ? "v6"
                                          : "another record";
    events.emplace_back("target " + which, rtt);
  };
  net.onOpen = [](FakeSocket& s) {
    s.onWrite = [](FakeSocket& self, const std::vector<std::uint8_t>& msg, const IPAddress& dst) {
      std::vector<std::uint8_t> reply = msg;
      reply[0] = msg[0] == 8 ? 0 : 129;
      if (dst.String() == "192.0.2.2") reply[5] ^= 0x5a;  // another pinger's identifier
      self.Deliver(reply, dst);
    };
  };
  ASSERT_FALSE(p->Run());
  ASSERT_EQ(events.size(), 6u);
  std::map<std::string, std::string> targetOf;
  for (std::size_t i = 0; i < events.size(); i += 2) {
    SCOPED_TRACE(events[i].first);
    ASSERT_EQ(events[i].first.rfind("recv ", 0), 0u);
    ASSERT_EQ(events[i + 1].first.rfind("target ", 0), 0u);
    EXPECT_EQ(events[i].second, events[i + 1].second) << "the same round trip";
    targetOf[events[i].first] = events[i + 1].first;
  }
  EXPECT_EQ(targetOf, (std::map<std::string, std::string>{{"recv 192.0.2.1", "target mapped"},
                                                          {"recv 192.0.2.2", "target foreignOnly"},
                                                          {"recv 2001:db8::1", "target v6"}}));
  EXPECT_EQ(events.back(), (std::pair<std::string, Duration>{"target foreignOnly", 0ns}))
      << "reported with 0 at the window's end";

  // Without OnRecv it is called all the same.
  events.clear();
  p->OnRecv = nullptr;
  ASSERT_FALSE(p->Run());
  EXPECT_EQ(events.size(), 3u);
}

// The driver late behind a slow OnRecv: a reply that the kernel received inside the
// window is still processed at its end, with the kernel's round trip; one received after
// the end is not.
TEST_F(Cycle, RepliesReceivedInTheWindowAreProcessedWhenTheDriverIsLate) {
  p->MaxRTT = 100ms;
  p->AddIPAddr(addr(kHere4));
  p->AddIPAddr(addr(kPeer4));
  p->AddIPAddr(addr(kHere6));
  std::mutex mu;
  std::vector<std::uint8_t> request6;  // answered only while the driver is late
  net.onOpen = [&](FakeSocket& s) {
    s.onWrite = [&](FakeSocket& self, const std::vector<std::uint8_t>& msg, const IPAddress& dst) {
      std::vector<std::uint8_t> reply = msg;
      reply[0] = msg[0] == 8 ? 0 : 129;
      if (msg[0] != 8) {
        std::lock_guard<std::mutex> lock(mu);
        request6 = reply;
        return;
      }
      const auto sent = bytesToTime(std::span(msg).subspan(8)).time_since_epoch().count();
      self.Deliver(reply, dst, sent + 250'000);  // received 250 µs after it was sent
    };
  };
  p->OnRecv = [&](const IPAddress& a, Duration rtt) {
    if (reports.empty()) {
      std::vector<std::uint8_t> reply;
      {
        std::lock_guard<std::mutex> lock(mu);
        reply = request6;
      }
      for (auto& s : net.opened()) {
        if (s->Network() == platform::kNetworkIPv6 && !reply.empty()) {
          // Received after the window's end, while this callback still runs.
          s->Deliver(reply, IPAddress{kHere6, ""},
                     (platform::wallNow() + 150ms).time_since_epoch().count());
        }
      }
      std::this_thread::sleep_for(200ms);  // past the window's end
    }
    reports.emplace_back(a.String(), rtt);
  };
  ASSERT_FALSE(p->Run());
  ASSERT_EQ(reports.size(), 2u);
  for (auto& [a, rtt] : reports) {
    EXPECT_NE(a, "2001:db8::1");
    EXPECT_EQ(rtt, 250us) << a;
  }
  EXPECT_EQ(idles, 1);
}

TEST_F(Cycle, TheLongestWindowEndsOnlyByStop) {
  p->MaxRTT = Duration::max();
  net.onOpen = [](FakeSocket& s) { answerRequests(s); };
  p->AddIPAddr(addr(kHere4));
  std::thread stopper;
  p->OnRecv = [&](const IPAddress& a, Duration rtt) {
    reports.emplace_back(a.String(), rtt);
    stopper = std::thread([this] {
      std::this_thread::sleep_for(50ms);
      p->Stop();
    });
  };
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(p->Run());
  stopper.join();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms) << "the window did not end at once";
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(idles, 1);
}

// A callback's exception ends the cycle (threads joined, sockets closed) and goes on to
// the caller of Run(); the next cycle runs as usual.
TEST_F(Cycle, AThrowingCallbackEndsTheCycleAndReachesTheCaller) {
  p->MaxRTT = 20s;
  net.onOpen = [](FakeSocket& s) { answerRequests(s); };
  p->AddIPAddr(addr(kHere4));
  p->AddIPAddr(addr(kHere6));
  std::thread::id runThread = std::this_thread::get_id();
  p->OnRecv = [](const IPAddress& a, Duration) { throw std::runtime_error("OnRecv " + a.String()); };
  std::thread([] {}).join();  // a sanitizer runtime may start a thread with the first one
  const size_t before = testutil::countEntries("/proc/self/task");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(
      {
        try {
          (void)p->Run();
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()).rfind("OnRecv ", 0), 0u);
          EXPECT_EQ(std::this_thread::get_id(), runThread);
          throw;
        }
      },
      std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(testutil::countEntries("/proc/self/task"), before) << "receivers joined";
  for (auto& s : net.opened()) EXPECT_TRUE(s->closed());
  EXPECT_EQ(idles, 0);

  p->MaxRTT = 100ms;
  p->OnRecv = nullptr;
  p->OnIdle = [] { throw 42; };  // not even an std::exception
  EXPECT_THROW((void)p->Run(), int);
  p->OnIdle = nullptr;
  EXPECT_FALSE(p->Run()) << "the next cycle runs";
}

}  // namespace
}  // namespace echoround
