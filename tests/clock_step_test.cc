// Steps of the wall clock during a cycle, on the system's raw and datagram sockets: the
// library's own reads of the wall clock are stepped (forward and back, a little and a
// lot) while the kernel's stamps stay as they are, at each moment of a cycle. No round
// trip may change and no reply may be lost.
#include <linux/net_tstamp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "echoround/clock_log.h"
#include "echoround/echoround.h"
#include "echoround/platform/clock.h"
#include "echoround/platform/syscalls.h"
#include "tests/testutil.h"

namespace echoround {
namespace {

using namespace std::chrono_literals;
using platform::realSysCalls;

// A read of both clocks at |mono| with the wall clock |offset| ahead.
platform::ClockPair pairAt(Duration mono, Duration offset) {
  return {platform::WallTime(mono + offset), platform::MonoTime(mono)};
}

// A slewing clock is no step; a step is, and each kernel stamp is then put on the
// monotonic clock with the offset of its moment, whether the kernel's clock stepped with
// the library's (a real step) or not (the library's reads stepped alone).
TEST(ClockLog, PutsEachKernelStampOnTheMonotonicClockWithTheOffsetOfItsMoment) {
  const Duration base = 1700000000s;
  internal::ClockLog slewing;
  for (int ms = 0; ms <= 1000; ms += 10) slewing.Note(pairAt(Duration(ms * 1ms), base + ms * 500ns));
  EXPECT_FALSE(slewing.Stepped());

  for (const Duration step : {Duration(100ms), Duration(-100ms), Duration(10s), Duration(-10s)}) {
    SCOPED_TRACE(step.count());
    internal::ClockLog log;
    log.Note(pairAt(1ms, base));
    log.Note(pairAt(40ms, base));
    EXPECT_FALSE(log.Stepped());
    log.Note(pairAt(50ms, base + step));
    EXPECT_TRUE(log.Stepped());
    auto ns = [](Duration d) { return d.count(); };
    const struct {
      const char* why;
      Duration at;      // the stamp's moment on the monotonic clock
      Duration offset;  // the kernel's wall clock then
    } kStamps[] = {
        {"before the step", 30ms, base},
        {"after the step, the kernel's clock stepped too", 60ms, base + step},
        {"after the step, the kernel's clock did not", 60ms, base},
    };
    for (const auto& c : kStamps) {
      SCOPED_TRACE(c.why);
      const std::int64_t wall = ns(c.at + c.offset);
      EXPECT_EQ(log.ReceiveMono(wall, 0, ns(c.at + 20us)), ns(c.at));
      EXPECT_EQ(log.SendMono(wall, ns(c.at - 3us)), ns(c.at));
    }
    // A stamp that no offset puts near its read stands at the read.
    EXPECT_EQ(log.ReceiveMono(ns(60ms + base + 3 * step), 0, ns(60ms)), ns(60ms));
  }
}

// The step that the library's wall clock takes, and whether it has taken it.
std::atomic<std::int64_t> stepNs{0};
std::atomic<bool> stepped{false};
std::atomic<bool> noSendTimes{false};

enum class When {
  kBeforeSend,   // while the cycle opens its sockets
  kAfterWrite,   // right after a request was written, before its reply is read
  kInWindow,     // during the wait window, while replies received in it wait
};

std::atomic<When> stepWhen{When::kBeforeSend};
std::atomic<bool> armed{false};

void takeStep() { stepped.store(true); }

platform::WallTime steppedWall() {
  const platform::WallTime now = platform::systemWallNow();
  return stepped.load() ? now + Duration(stepNs.load()) : now;
}

const platform::SysCalls kStepping = {
    [](int d, int t, int p) -> int {
      const int fd = realSysCalls().socket(d, t, p);
      if (armed.load() && stepWhen.load() == When::kBeforeSend) takeStep();
      return fd;
    },
    [](int fd, int level, int name, const void* v, socklen_t l) -> int {
      if (level == SOL_SOCKET && name == SO_TIMESTAMPING && noSendTimes.load()) {
        errno = EINVAL;
        return -1;
      }
      return realSysCalls().setsockopt(fd, level, name, v, l);
    },
    [](int fd, int level, int name, void* v, socklen_t* l) -> int {
      return realSysCalls().getsockopt(fd, level, name, v, l);
    },
    [](int fd, const sockaddr* a, socklen_t l) -> int { return realSysCalls().bind(fd, a, l); },
    [](int fd, mmsghdr* m, unsigned int n, int f) -> int {
      const int rc = realSysCalls().sendmmsg(fd, m, n, f);
      if (armed.load() && stepWhen.load() == When::kAfterWrite) takeStep();
      return rc;
    },
    [](int fd, mmsghdr* m, unsigned int n, int f, timespec* t) -> int {
      return realSysCalls().recvmmsg(fd, m, n, f, t);
    },
    [](pollfd* fds, nfds_t n, const timespec* t, const sigset_t* m) -> int {
      return realSysCalls().ppoll(fds, n, t, m);
    },
    [](int fd) -> int { return realSysCalls().close(fd); },
    [](unsigned int initval, int flags) -> int { return realSysCalls().eventfd(initval, flags); },
};

struct ClockStep : ::testing::Test {
  std::unique_ptr<testutil::NetNS> ns;
  std::unique_ptr<testutil::InNetNS> in;

  void SetUp() override {
    if (!testutil::haveRawSockets()) GTEST_SKIP() << "needs root or CAP_NET_RAW to open raw ICMP sockets";
    std::string why;
    ns = testutil::NetNS::Create(&why);
    if (!ns) GTEST_SKIP() << why;
    ns->Ip("link set lo up");
    ns->Sysctl("net.ipv4.ping_group_range", "0 2147483647");
    in = std::make_unique<testutil::InNetNS>(*ns);
    ASSERT_TRUE(in->ok());
    platform::replaceSysCallsForTesting(kStepping);
    platform::replaceWallClockForTesting(&steppedWall);
  }
  void TearDown() override {
    if (!in) return;
    platform::replaceWallClockForTesting(&platform::systemWallNow);
    platform::replaceSysCallsForTesting(realSysCalls());
    armed = false;
    stepped = false;
  }
};

// Every target is reported once, with a round trip that loopback can have; the counts say
// that every reply was taken as the target's own within the window.
TEST_F(ClockStep, NeitherChangesARoundTripNorLosesAReply) {
  const std::vector<std::vector<std::uint8_t>> targets = {
      {127, 0, 0, 1}, {127, 3, 0, 1}, {127, 3, 0, 2}, {127, 3, 0, 3}, testutil::kLoop6};
  const struct {
    const char* when;
    When at;
  } kMoments[] = {{"before the send step", When::kBeforeSend},
                  {"between a write and its reply", When::kAfterWrite},
                  {"in the window", When::kInWindow}};
  for (const SocketKind kind : {SocketKind::kRaw, SocketKind::kDatagram}) {
    for (const bool sendTimes : {true, false}) {
      for (const auto& moment : kMoments) {
        for (const Duration step : {Duration(100ms), Duration(-100ms), Duration(10s), Duration(-10s)}) {
          SCOPED_TRACE(std::string(kind == SocketKind::kRaw ? "raw" : "datagram") +
                       (sendTimes ? ", transmit stamps, " : ", no transmit stamps, ") + moment.when +
                       ", step " + std::to_string(step.count()) + "ns");
          auto p = NewPinger();
          p->Sockets = kind;
          p->MaxRTT = 100ms;
          for (const auto& t : targets) p->AddIPAddr(testutil::addr(t));
          std::map<std::string, std::vector<Duration>> seen;
          p->OnRecv = [&](const IPAddress& a, Duration rtt) {
            seen[a.String()].push_back(rtt);
            // The first report steps the clock, then keeps the driver past the end of
            // the window: the replies received meanwhile are taken at its end.
            if (moment.at == When::kInWindow && seen.size() == 1) {
              takeStep();
              std::this_thread::sleep_for(150ms);
            }
          };
          noSendTimes = !sendTimes;
          stepNs = step.count();
          stepWhen = moment.at;
          stepped = false;
          armed = true;
          const Error err = p->Run();
          armed = false;
          ASSERT_FALSE(err) << err.Text();
          EXPECT_TRUE(stepped.load());
          stepped = false;
          ASSERT_EQ(seen.size(), targets.size());
          for (const auto& [addr, rtts] : seen) {
            ASSERT_EQ(rtts.size(), 1u) << addr;
            EXPECT_GT(rtts[0], 0ns) << addr;
            EXPECT_LT(rtts[0], 5ms) << addr;
          }
          const CycleStats st = p->Stats();
          EXPECT_EQ(st.Reported, static_cast<std::int64_t>(targets.size()));
          EXPECT_EQ(st.ZeroRTT, 0);
          EXPECT_EQ(st.LeftQueued, 0);
        }
      }
    }
  }
}

}  // namespace
}  // namespace echoround
