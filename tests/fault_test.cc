// Every system call of a cycle made to fail, on the system's raw sockets: each failure
// gives its error text or is dropped silently, the cycle ends on time, nothing leaks.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/net_tstamp.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "echoround/address.h"
#include "echoround/echo.h"
#include "echoround/echoround.h"
#include "echoround/platform/icmp_socket.h"
#include "echoround/platform/open_socket.h"
#include "echoround/platform/syscalls.h"
#include "tests/testutil.h"

namespace echoround {
namespace {

using namespace std::chrono_literals;
using platform::realSysCalls;

// What to break. An errno of 0 passes the call through to the kernel.
struct FaultPlan {
  std::atomic<int> socketErr{0};
  std::atomic<int> socketPassFirst{0};  // let this many socket() calls through first
  std::atomic<int> broadcastErr{0};
  std::atomic<int> filterErr{0};        // the kernel-side read filters
  std::atomic<int> rcvbufErr{0};
  std::atomic<int> rcvbufBytes{0};      // nonzero: the receive buffer asked for is this small
  std::atomic<int> bindErr{0};
  std::atomic<int> timestampErr{0};     // the kernel's stamps, transmit and receive
  std::atomic<int> timestampingErr{0};  // the one setting of transmit and receive stamps
  std::atomic<bool> unstamped{false};   // reads of datagrams bring no control messages
  std::atomic<int> sendErr{0};
  std::atomic<int> sendFailures{-1};    // fail this many sendmmsg() calls; -1: all
  std::atomic<int> recvErr{0};
  std::atomic<int> recvFailures{-1};
  std::atomic<int> firstReadDelayMs{0};  // the first recvmmsg() waits this long: a reader late
  // Nonzero: the reads that discard what is left at a socket (those that cut datagrams,
  // MSG_TRUNC) each take this many microseconds and find a full batch, as under a flood
  // that never ends.
  std::atomic<int> endlessLeftoverUs{0};
  std::atomic<int> ppollErr{0};
  std::atomic<int> closeErr{0};
  std::atomic<int> eventfdErr{0};
  std::atomic<int> socketCalls{0};
  std::atomic<int> closeCalls{0};
  std::atomic<int> opened{0};
};

FaultPlan* plan = nullptr;

// Consumes one failure of a counted fault; true when this call is to fail.
bool take(std::atomic<int>& failures) {
  int left = failures.load();
  while (left != 0) {
    if (left < 0) return true;
    if (failures.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

int fail(int err) {
  errno = err;
  return -1;
}

const platform::SysCalls kFaulty = {
    [](int d, int t, int p) -> int {
      const int n = plan->socketCalls.fetch_add(1);
      if (plan->socketErr != 0 && n >= plan->socketPassFirst) return fail(plan->socketErr);
      const int fd = realSysCalls().socket(d, t, p);
      if (fd >= 0) plan->opened.fetch_add(1);
      return fd;
    },
    [](int fd, int level, int name, const void* v, socklen_t l) -> int {
      if (level == SOL_SOCKET && name == SO_BROADCAST && plan->broadcastErr != 0)
        return fail(plan->broadcastErr);
      const bool filter = (level == SOL_SOCKET && name == SO_ATTACH_FILTER) ||
                          (level == SOL_RAW && name == ICMP_FILTER) ||
                          (level == IPPROTO_ICMPV6 && name == ICMP6_FILTER);
      // A kernel without stamps refuses both ways of asking for them; an older one only
      // the setting of stamps whose flags it does not know.
      if (level == SOL_SOCKET && (name == SO_TIMESTAMPING || name == SO_TIMESTAMPNS) &&
          plan->timestampErr != 0)
        return fail(plan->timestampErr);
      if (level == SOL_SOCKET && name == SO_TIMESTAMPING && plan->timestampingErr != 0)
        return fail(plan->timestampingErr);
      if (filter && plan->filterErr != 0) return fail(plan->filterErr);
      if (level == SOL_SOCKET && (name == SO_RCVBUF || name == SO_RCVBUFFORCE)) {
        if (plan->rcvbufErr != 0) return fail(plan->rcvbufErr);
        if (const int small = plan->rcvbufBytes; small != 0) {
          return realSysCalls().setsockopt(fd, level, name, &small, sizeof small);
        }
      }
      return realSysCalls().setsockopt(fd, level, name, v, l);
    },
    [](int fd, int level, int name, void* v, socklen_t* l) -> int {
      return realSysCalls().getsockopt(fd, level, name, v, l);
    },
    [](int fd, const sockaddr* a, socklen_t l) -> int {
      if (plan->bindErr != 0) return fail(plan->bindErr);
      return realSysCalls().bind(fd, a, l);
    },
    [](int fd, mmsghdr* m, unsigned int n, int f) -> int {
      if (plan->sendErr != 0 && take(plan->sendFailures)) return fail(plan->sendErr);
      return realSysCalls().sendmmsg(fd, m, n, f);
    },
    [](int fd, mmsghdr* m, unsigned int n, int f, timespec* t) -> int {
      if (const int ms = plan->firstReadDelayMs.exchange(0); ms != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      }
      if (plan->recvErr != 0 && take(plan->recvFailures)) return fail(plan->recvErr);
      if (const int us = plan->endlessLeftoverUs; us != 0 && (f & MSG_TRUNC) != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(us));
        for (unsigned i = 0; i < n; ++i) m[i].msg_len = 1;
        return static_cast<int>(n);
      }
      const int got = realSysCalls().recvmmsg(fd, m, n, f, t);
      // As the kernel reads datagrams that came before it stamped any.
      for (int i = 0; plan->unstamped && (f & MSG_ERRQUEUE) == 0 && i < got; ++i) m[i].msg_hdr.msg_controllen = 0;
      return got;
    },
    [](pollfd* fds, nfds_t n, const timespec* t, const sigset_t* m) -> int {
      if (plan->ppollErr != 0) return fail(plan->ppollErr);
      return realSysCalls().ppoll(fds, n, t, m);
    },
    [](int fd) -> int {
      plan->closeCalls.fetch_add(1);
      const int rc = realSysCalls().close(fd);
      if (plan->closeErr != 0) return fail(plan->closeErr);
      return rc;
    },
    [](unsigned int initval, int flags) -> int {
      if (plan->eventfdErr != 0) return fail(plan->eventfdErr);
      const int fd = realSysCalls().eventfd(initval, flags);
      if (fd >= 0) plan->opened.fetch_add(1);
      return fd;
    },
};

using testutil::addr;
using testutil::kLoop4;
using testutil::kLoop6;

struct Faults : ::testing::Test {
  FaultPlan thePlan;
  std::unique_ptr<testutil::OwnLoopback> loopback;
  size_t fds = 0, tasks = 0;

  void SetUp() override {
    if (!testutil::haveRawSockets()) GTEST_SKIP() << "needs root or CAP_NET_RAW to open raw ICMP sockets";
    loopback = std::make_unique<testutil::OwnLoopback>();
    // A sanitizer runtime may start a thread of its own with the first thread created.
    std::thread([] {}).join();
    fds = testutil::countEntries("/proc/self/fd");
    tasks = testutil::countEntries("/proc/self/task");
    plan = &thePlan;
    platform::replaceSysCallsForTesting(kFaulty);
  }
  void TearDown() override {
    if (plan == nullptr) return;
    platform::replaceSysCallsForTesting(realSysCalls());
    plan = nullptr;
    EXPECT_EQ(testutil::countEntries("/proc/self/fd"), fds) << "file descriptors leaked";
    EXPECT_EQ(testutil::countEntries("/proc/self/task"), tasks) << "threads left running";
    EXPECT_EQ(thePlan.closeCalls.load(), thePlan.opened.load()) << "every socket opened is closed";
  }

  // Runs one cycle on |targets| and gives its error and the reports per address.
  struct Outcome {
    Error err;
    std::map<std::string, int> reports;
    std::chrono::steady_clock::duration took;
    int idles = 0;
    CycleStats stats;
    int sendErrors = 0;
  };
  Outcome cycle(std::vector<std::vector<std::uint8_t>> targets, Duration maxRTT = 150ms,
                SocketKind sockets = SocketKind::kRaw) {
    auto p = NewPinger();
    p->MaxRTT = maxRTT;
    p->Sockets = sockets;
    for (auto& t : targets) p->AddIPAddr(addr(t));
    Outcome o;
    p->OnRecv = [&o](const IPAddress& a, Duration) { ++o.reports[a.String()]; };
    p->OnIdle = [&o] { ++o.idles; };
    p->OnSendError = [&o](const IPAddress&, const Error&) { ++o.sendErrors; };
    const auto t0 = std::chrono::steady_clock::now();
    o.err = p->Run();
    o.took = std::chrono::steady_clock::now() - t0;
    o.stats = p->Stats();
    return o;
  }
};

TEST_F(Faults, OpeningFailuresGiveTheirCallAndTextAndEndTheCycleAtOnce) {
  const struct {
    const char* why;
    std::atomic<int> FaultPlan::*fault;
    int err;
    std::vector<std::uint8_t> target;
    const char* want;
  } kCases[] = {
      {"socket", &FaultPlan::socketErr, EPERM, kLoop4, "listen ip4:icmp : socket: operation not permitted"},
      {"socket, IPv6", &FaultPlan::socketErr, EACCES, kLoop6, "listen ip6:ipv6-icmp : socket: permission denied"},
      {"too many files", &FaultPlan::socketErr, EMFILE, kLoop4, "listen ip4:icmp : socket: too many open files"},
      {"setsockopt", &FaultPlan::broadcastErr, ENOPROTOOPT, kLoop4, "listen ip4:icmp : setsockopt: protocol not available"},
      {"bind", &FaultPlan::bindErr, EADDRNOTAVAIL, kLoop6, "listen ip6:ipv6-icmp : bind: cannot assign requested address"},
      {"a number without a message", &FaultPlan::socketErr, 4095, kLoop4, "listen ip4:icmp : socket: errno 4095"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    thePlan.*c.fault = c.err;
    Outcome o = cycle({c.target}, 20s);
    thePlan.*c.fault = 0;
    ASSERT_TRUE(o.err);
    EXPECT_EQ(o.err.Text(), c.want);
    EXPECT_LT(o.took, 5s) << "no wait window after a failed opening";
    EXPECT_EQ(o.idles, 0);
  }
}

// The system's opening says which step failed, and only a socket() refused for lack of
// privilege sends a raw-first cycle on to a datagram socket (refused here too, so its
// error names it).
TEST_F(Faults, OnlyARefusedRawSocketFallsBackToADatagramSocket) {
  const struct {
    const char* why;
    std::atomic<int> FaultPlan::*fault;
    int err;
    int sockets;  // socket() calls made
    const char* want;
  } kCases[] = {
      {"socket refused", &FaultPlan::socketErr, EPERM, 2, "listen udp4 : socket: operation not permitted"},
      {"socket failed otherwise", &FaultPlan::socketErr, EMFILE, 1, "listen ip4:icmp : socket: too many open files"},
      {"a setting refused", &FaultPlan::broadcastErr, EPERM, 1, "listen ip4:icmp : setsockopt: operation not permitted"},
      {"bind refused", &FaultPlan::bindErr, EACCES, 1, "listen ip4:icmp : bind: permission denied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    thePlan.*c.fault = c.err;
    thePlan.socketCalls = 0;
    Outcome o = cycle({kLoop4}, 20s, SocketKind::kRawThenDatagram);
    thePlan.*c.fault = 0;
    EXPECT_EQ(o.err.Text(), c.want);
    EXPECT_EQ(thePlan.socketCalls.load(), c.sockets);
  }
}

TEST_F(Faults, WriteFailuresAreDroppedAndBufferShortageIsRetriedWithinABound) {
  const struct {
    const char* why;
    int err;
    int failures;
    bool reported;
  } kCases[] = {
      {"ENOBUFS three times, then sent", ENOBUFS, 3, true},
      {"ENOBUFS forever: given up after the bound", ENOBUFS, -1, false},
      {"EPERM", EPERM, -1, false},
      {"ENETUNREACH", ENETUNREACH, -1, false},
      {"EINTR a few times, then sent", EINTR, 5, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    thePlan.sendErr = c.err;
    thePlan.sendFailures = c.failures;
    Outcome o = cycle({kLoop4});
    thePlan.sendErr = 0;
    EXPECT_FALSE(o.err) << o.err.Text();
    EXPECT_EQ(o.reports["127.0.0.1"], c.reported ? 1 : 0);
    EXPECT_EQ(o.idles, 1);
    EXPECT_EQ(o.stats.Sent, c.reported ? 1 : 0);
    EXPECT_EQ(o.stats.WriteErrors, c.reported ? 0 : 1);
    EXPECT_EQ(o.sendErrors, o.stats.WriteErrors);
    // The bound on repeats is one wait window: the cycle lasts at most about two.
    EXPECT_LT(o.took, 2 * 150ms + 1s);
  }
}

TEST_F(Faults, ReadFailuresEndTheCycleWithTheirTextAndTimeoutsAreNoFailure) {
  const struct {
    const char* why;
    std::atomic<int> FaultPlan::*fault;
    std::atomic<int> FaultPlan::*failures;
    int err;
    int times;
    const char* want;  // empty: no error, the reply is reported
  } kCases[] = {
      {"read EBADF", &FaultPlan::recvErr, &FaultPlan::recvFailures, EBADF, -1,
       "read ip4:icmp 0.0.0.0: recvfrom: bad file descriptor"},
      {"read ENOMEM", &FaultPlan::recvErr, &FaultPlan::recvFailures, ENOMEM, -1,
       "read ip4:icmp 0.0.0.0: recvfrom: cannot allocate memory"},
      {"read EINTR twice", &FaultPlan::recvErr, &FaultPlan::recvFailures, EINTR, 2, ""},
      {"nothing to read for a while", &FaultPlan::recvErr, &FaultPlan::recvFailures, EAGAIN, 50, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    thePlan.*c.fault = c.err;
    thePlan.*c.failures = c.times;
    Outcome o = cycle({kLoop4}, std::string(c.want).empty() ? Duration(300ms) : Duration(20s));
    thePlan.*c.fault = 0;
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(o.err) << o.err.Text();
      EXPECT_EQ(o.reports["127.0.0.1"], 1);
      EXPECT_EQ(o.idles, 1);
    } else {
      ASSERT_TRUE(o.err);
      EXPECT_EQ(o.err.Text(), c.want);
      EXPECT_LT(o.took, 5s) << "a failed read ends the window early";
      EXPECT_EQ(o.idles, 0);
    }
  }
}

TEST_F(Faults, AFailingWaitForDataIsAReadFailureOnItsSocket) {
  thePlan.ppollErr = ENOMEM;
  thePlan.recvErr = EAGAIN;  // nothing there, so the read has to wait
  Outcome o = cycle({kLoop6}, 20s);
  thePlan.ppollErr = 0;
  thePlan.recvErr = 0;
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err.Text(), "read ip6:ipv6-icmp ::: recvfrom: cannot allocate memory");
}

TEST_F(Faults, OptionalSocketSetupMayFailWithoutHarm) {
  // The read filters, the receive buffer size, the kernel's receive times and the
  // writers' own send sockets only make a large cycle faster or its round trips truer;
  // without them every target is still reported. Without the filters the socket also
  // queues every request it sees and needs the larger receive buffer: so a cycle with
  // enough targets for writer threads keeps it, and the one without it has 60 targets,
  // whose replies fit the default buffer.
  const struct {
    const char* why;
    int targets;
    bool rcvbuf;  // the receive buffer may grow
  } kCases[] = {
      {"filters, receive times and send sockets fail", 600, true},
      {"the receive buffer stays as it is", 60, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    std::vector<std::vector<std::uint8_t>> many;
    for (int i = 0; i < c.targets; ++i) {
      many.push_back({127, 0, static_cast<std::uint8_t>(1 + i / 256), static_cast<std::uint8_t>(i % 256)});
    }
    thePlan.rcvbufErr = c.rcvbuf ? 0 : EPERM;
    thePlan.filterErr = c.rcvbuf ? EINVAL : 0;
    thePlan.timestampErr = c.rcvbuf ? ENOPROTOOPT : 0;  // round trips by the clock instead
    thePlan.socketErr = c.rcvbuf ? EMFILE : 0;
    thePlan.socketPassFirst = thePlan.socketCalls + 1;  // the bound socket opens; no send-only one
    const int socketsBefore = thePlan.socketCalls;
    Outcome o = cycle(many, 500ms);
    EXPECT_FALSE(o.err) << o.err.Text();
    EXPECT_EQ(o.reports.size(), static_cast<size_t>(c.targets));
    if (c.rcvbuf) {
      EXPECT_GT(thePlan.socketCalls - socketsBefore, 1) << "writer threads asked for sockets of their own";
    }
  }
  thePlan.socketErr = 0;
}

// Keeps the kernel stamping what it receives, which it does only while a socket wants it
// (and begins a moment after the first asks): a socket of the test's own wants it, and
// the helper waits until a datagram it sends itself comes back stamped.
class KernelStamping {
 public:
  KernelStamping() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const unsigned flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof sa;
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sl) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &sl) != 0) {
      return;
    }
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!on_ && std::chrono::steady_clock::now() < until) {
      char byte = 0;
      ::sendto(fd_, &byte, 1, 0, reinterpret_cast<sockaddr*>(&sa), sl);
      alignas(cmsghdr) char control[256];
      iovec iov{&byte, 1};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      if (::recvmsg(fd_, &m, 0) == 1 && CMSG_FIRSTHDR(&m) != nullptr) on_ = true;
      if (!on_) std::this_thread::sleep_for(1ms);
    }
  }
  ~KernelStamping() {
    if (fd_ >= 0) ::close(fd_);
  }
  KernelStamping(const KernelStamping&) = delete;
  KernelStamping& operator=(const KernelStamping&) = delete;
  bool on() const { return on_; }

 private:
  int fd_ = -1;
  bool on_ = false;
};

// Each reply read carries the kernel's receive time on every socket kind, also where the
// kernel refuses the setting of transmit and receive stamps (an older one, which gives the
// receive time alone). One that came before the kernel stamped has the time of its read;
// only a kernel without stamps leaves the time to reply processing.
TEST_F(Faults, ReadsCarryTheKernelsReceiveTimeWhereverItGivesOne) {
  ECHOROUND_REQUIRE_NETNS();
  std::string why;
  auto ns = testutil::NetNS::Create(&why);
  ASSERT_TRUE(ns) << why;
  ns->Ip("link set lo up");
  ns->Sysctl("net.ipv4.ping_group_range", "0 2147483647");
  testutil::InNetNS in(*ns);
  ASSERT_TRUE(in.ok());
  const KernelStamping stamping;
  ASSERT_TRUE(stamping.on()) << "the kernel does not stamp received datagrams";
  enum class Time { kKernels, kRead, kNone };
  const struct {
    const char* why;
    std::atomic<int> FaultPlan::*fault;
    int err;
    bool sendTimes;
    Time receiveTime;
  } kKernels[] = {
      {"both stamps", nullptr, 0, true, Time::kKernels},
      {"the stamps' setting refused", &FaultPlan::timestampingErr, EINVAL, false, Time::kKernels},
      {"not stamping yet", nullptr, 0, true, Time::kRead},
      {"no stamps", &FaultPlan::timestampErr, ENOPROTOOPT, false, Time::kNone},
  };
  using platform::Family;
  using platform::SocketType;
  for (const auto& k : kKernels) {
    for (const platform::SocketSpec spec :
         {platform::SocketSpec{Family::kIPv4, SocketType::kRaw}, platform::SocketSpec{Family::kIPv4, SocketType::kDatagram},
          platform::SocketSpec{Family::kIPv6, SocketType::kRaw}, platform::SocketSpec{Family::kIPv6, SocketType::kDatagram}}) {
      SCOPED_TRACE(std::string(k.why) + ", " + platform::networkText(spec));
      if (k.fault != nullptr) thePlan.*k.fault = k.err;
      std::unique_ptr<platform::ICMPSocket> conn;
      platform::OpenStep failed;
      const Error err = platform::systemNet().Listen(spec, {}, &conn, &failed);
      if (k.fault != nullptr) thePlan.*k.fault = 0;
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(conn->GivesSendTimes(0), k.sendTimes);
      const bool v4 = spec.family == Family::kIPv4;
      std::vector<std::uint8_t> msg;
      ASSERT_FALSE(buildEchoRequest(v4 ? kEchoRequestV4 : kEchoRequestV6, 7, 9,
                                    echoData(platform::wallNow(), 8), &msg));
      const AddrKey dst = *keyOf(*addr(v4 ? kLoop4 : kLoop6));
      const platform::SendSlot slot{msg.data(), msg.size(), &dst, 5};
      const std::int64_t before = platform::wallNow().time_since_epoch().count();
      std::size_t sent = 0;
      ASSERT_FALSE(conn->Write(&slot, 1, 0, &sent));
      ASSERT_EQ(sent, 1u);
      std::vector<platform::SendTime> times;
      conn->TakeSendTimes(0, &times);
      EXPECT_EQ(times.size(), k.sendTimes ? 1u : 0u);
      // The reply, read well after it came: a receive time before the read is the kernel's.
      std::this_thread::sleep_for(10ms);
      std::array<std::uint8_t, 512> buf;
      platform::RecvSlot got;
      got.buf = buf.data();
      got.cap = buf.size();
      std::size_t filled = 0;
      conn->SetReadDeadline(platform::monoAfter(platform::monoNow(), 2s));
      thePlan.unstamped = k.receiveTime == Time::kRead;
      const std::int64_t reading = platform::wallNow().time_since_epoch().count();
      const Error readErr = conn->Read(&got, 1, &filled);
      const std::int64_t after = platform::wallNow().time_since_epoch().count();
      thePlan.unstamped = false;
      ASSERT_FALSE(readErr) << readErr.Text();
      ASSERT_EQ(filled, 1u);
      EXPECT_EQ(got.n, msg.size());
      switch (k.receiveTime) {
        case Time::kKernels:
          EXPECT_GE(got.rxNs, before);
          EXPECT_LT(got.rxNs, reading);
          if (!times.empty()) {
            EXPECT_LE(times[0].ns, got.rxNs) << "sent before it was answered";
          }
          break;
        case Time::kRead:
          EXPECT_GE(got.rxNs, reading);
          EXPECT_LE(got.rxNs, after);
          break;
        case Time::kNone:
          EXPECT_EQ(got.rxNs, platform::kNoRxTime);
          break;
      }
      conn->EndSendTimes();
      EXPECT_FALSE(conn->Close());
    }
  }
}

TEST_F(Faults, RepliesTheKernelHadNoRoomForAreCountedAsItsDrops) {
  // 200 targets behind a peer, which answers for all of 198.51.100.0/24, so that no
  // request of ours comes back to our own socket as it would on loopback. The socket's
  // receive buffer holds a few datagrams, its reader starts late, and the first report
  // takes longer than the window: every reply is then reported, dropped by the kernel or
  // left queued at the end, and nothing is counted twice.
  ECHOROUND_REQUIRE_NETNS();
  std::string why;
  auto link = testutil::NetLink::Create(&why);
  ASSERT_TRUE(link) << why;
  link->peer->Ip("route add local 198.51.100.0/24 dev lo");
  link->here->Ip("route add 198.51.100.0/24 via 192.0.2.2");
  std::vector<std::vector<std::uint8_t>> targets;
  for (int i = 1; i <= 200; ++i) targets.push_back({198, 51, 100, static_cast<std::uint8_t>(i)});
  testutil::InNetNS in(*link->here);
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(cycle(targets, 300ms).stats.Reported, 200) << "all answer with room enough";

  thePlan.rcvbufBytes = 1;  // the kernel makes that its least, room for a few datagrams
  thePlan.firstReadDelayMs = 100;
  auto p = NewPinger();
  p->MaxRTT = 300ms;
  for (auto& t : targets) p->AddIPAddr(addr(t));
  int reports = 0;
  p->OnRecv = [&reports](const IPAddress&, Duration) {
    if (++reports == 1) std::this_thread::sleep_for(400ms);
  };
  ASSERT_FALSE(p->Run());
  thePlan.rcvbufBytes = 0;
  const CycleStats s = p->Stats();
  EXPECT_EQ(s.Sent, 200);
  EXPECT_GT(s.KernelDrops, 0);
  EXPECT_GE(s.Reported, 1);
  EXPECT_EQ(s.Reported + s.KernelDrops + s.LeftQueued, 200)
      << "reported " << s.Reported << ", kernel drops " << s.KernelDrops << ", left queued "
      << s.LeftQueued;
  EXPECT_EQ(s.NotTarget + s.NotEchoReply + s.Duplicate + s.Unreadable + s.WriteErrors, 0);
}

// What is left at the sockets when a cycle ends is counted within a bounded time: under
// a flood that outruns the reads, the cycle still ends soon after its window, with what
// it read in that time counted, far from the bound on their number.
TEST_F(Faults, AnEndlessFloodAtTheEndOfACycleIsCountedForABoundedTime) {
  thePlan.endlessLeftoverUs = 200;
  Outcome o = cycle({kLoop4, kLoop6}, 50ms);
  EXPECT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.reports.size(), 2u);
  EXPECT_EQ(o.idles, 1);
  // 64 datagrams a read: a read or more per socket, and far fewer than the 2^20 at
  // which the count stops.
  EXPECT_GE(o.stats.LeftQueued, 2 * 64);
  EXPECT_LT(o.stats.LeftQueued, std::int64_t{1} << 16);
  EXPECT_LT(o.took, 5s) << "a generous bound: counting 2^20 a socket would take some 10 s";
}

TEST_F(Faults, WithoutAWakeUpForReadsACycleStillEnds) {
  thePlan.eventfdErr = EMFILE;
  Outcome o = cycle({kLoop4, kLoop6});
  EXPECT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.reports.size(), 2u);
  EXPECT_EQ(o.idles, 1);
}

TEST_F(Faults, AFailedCloseIsIgnored) {
  thePlan.closeErr = EIO;
  Outcome o = cycle({kLoop4, kLoop6});
  EXPECT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.reports.size(), 2u);
}

}  // namespace
}  // namespace echoround
