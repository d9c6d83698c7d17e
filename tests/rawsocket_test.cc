// Whole cycles on the system's raw sockets: loopback, a peer in a network namespace, and
// a process without the raw-socket privilege.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <net/if.h>
#include <poll.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "echoround/address.h"
#include "echoround/echo.h"
#include "echoround/echoround.h"
#include "echoround/platform/icmp_socket.h"
#include "echoround/platform/open_socket.h"
#include "tests/testutil.h"

namespace echoround {
namespace {

using namespace std::chrono_literals;

using testutil::addr;
using testutil::kLoop4;
using testutil::kLoop6;
using testutil::kPeer4;

// A network namespace of the test's own with loopback up, whose ping_group_range admits
// every group (for datagram sockets), and the calling thread in it for the helper's life;
// no namespace, and |*why|, where none can be made.
struct LoopbackNS {
  std::unique_ptr<testutil::NetNS> ns;
  std::unique_ptr<testutil::InNetNS> in;
};
LoopbackNS loopbackNS(std::string* why) {
  LoopbackNS lo;
  lo.ns = testutil::NetNS::Create(why);
  if (!lo.ns) return lo;
  lo.ns->Ip("link set lo up");
  lo.ns->Sysctl("net.ipv4.ping_group_range", "0 2147483647");
  lo.in = std::make_unique<testutil::InNetNS>(*lo.ns);
  return lo;
}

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

// While a cycle runs, it holds for its family the descriptors that the public rule
// gives: one write lane up to a few hundred targets, more beyond, for both kinds.
TEST(RawSockets, ACycleHoldsTheDescriptorsThatPingerCycleDescriptorsGives) {
  ECHOROUND_REQUIRE_RAW_SOCKETS();
  std::string why;
  const LoopbackNS lo = loopbackNS(&why);
  if (!lo.ns) GTEST_SKIP() << why;
  ASSERT_TRUE(lo.in->ok());
  for (const SocketKind kind : {SocketKind::kRaw, SocketKind::kDatagram}) {
    for (const std::size_t targets : {std::size_t{1}, std::size_t{300}, std::size_t{2000}}) {
      SCOPED_TRACE(std::to_string(targets) + (kind == SocketKind::kRaw ? " raw" : " datagram"));
      auto p = NewPinger();
      p->Sockets = kind;
      p->MaxRTT = 50ms;
      for (std::size_t i = 0; i < targets; ++i) {
        p->AddIPAddr(addr({127, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}));
      }
      const std::size_t before = testutil::countEntries("/proc/self/fd");
      std::size_t during = 0;
      p->OnIdle = [&] { during = testutil::countEntries("/proc/self/fd"); };
      const Error err = p->Run();
      ASSERT_FALSE(err) << err.Text();
      // A cycle of a few targets reads its one socket itself, without a wake-up
      // descriptor: the rule is the most a cycle holds.
      if (targets == 1) {
        EXPECT_EQ(during - before, 1u);
      } else {
        EXPECT_EQ(during - before, Pinger::CycleDescriptors(kind, targets));
      }
      EXPECT_EQ(testutil::countEntries("/proc/self/fd"), before);
    }
  }
  EXPECT_EQ(Pinger::CycleDescriptors(SocketKind::kRaw, 1), 2u);
  EXPECT_EQ(Pinger::CycleDescriptors(SocketKind::kRawThenDatagram, 100000), 16u);
}

// A cycle of a few targets with one socket reads it on the calling thread: it starts no
// thread, and Stop() from another thread still ends its window at once; a larger one has
// its receivers.
TEST(RawSockets, ASmallCycleStartsNoThreadAndStopStillEndsItAtOnce) {
  ECHOROUND_REQUIRE_RAW_SOCKETS();
  std::string why;
  const LoopbackNS lo = loopbackNS(&why);
  if (!lo.ns) GTEST_SKIP() << why;
  ASSERT_TRUE(lo.in->ok());
  std::thread([] {}).join();  // a sanitizer's own thread, if any, starts with the first
  const std::size_t tasks = testutil::countEntries("/proc/self/task");
  for (const SocketKind kind : {SocketKind::kRaw, SocketKind::kDatagram}) {
    SCOPED_TRACE(kind == SocketKind::kRaw ? "raw" : "datagram");
    auto p = NewPinger();
    p->Sockets = kind;
    p->MaxRTT = 20s;
    p->AddIPAddr(addr(kLoop4));
    std::size_t during = 0;
    std::atomic<bool> reported{false};
    p->OnRecv = [&](const IPAddress&, Duration rtt) {
      EXPECT_GT(rtt, 0ns);
      during = testutil::countEntries("/proc/self/task");
      reported = true;
    };
    std::atomic<bool> ran{false};
    std::thread stopper([&] {
      while (!reported && !ran) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);  // the driver back in its read
      p->Stop();
    });
    const auto t0 = std::chrono::steady_clock::now();
    const Error err = p->Run();
    ran = true;
    stopper.join();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(during, tasks + 1) << "the stopper alone";
    EXPECT_EQ(p->Stats().Reported, 1);
  }
}

// The kernel's transmit time of each write comes back once, under the tag of its slot,
// between the clock read before the write and the one after; a lane that writes through
// a descriptor another lane wrote through gets none (their counters interleave).
TEST(RawSockets, TheKernelsTransmitTimeOfEachWriteComesBackUnderItsTag) {
  ECHOROUND_REQUIRE_RAW_SOCKETS();
  std::string why;
  const LoopbackNS lo = loopbackNS(&why);
  if (!lo.ns) GTEST_SKIP() << why;
  ASSERT_TRUE(lo.in->ok());
  using platform::Family;
  using platform::SocketType;
  for (const platform::SocketSpec spec :
       {platform::SocketSpec{Family::kIPv4, SocketType::kRaw}, platform::SocketSpec{Family::kIPv4, SocketType::kDatagram},
        platform::SocketSpec{Family::kIPv6, SocketType::kRaw}, platform::SocketSpec{Family::kIPv6, SocketType::kDatagram}}) {
    SCOPED_TRACE(platform::networkText(spec));
    const bool v4 = spec.family == Family::kIPv4;
    std::unique_ptr<platform::ICMPSocket> conn;
    platform::OpenStep failed;
    ASSERT_FALSE(platform::systemNet().Listen(spec, {}, &conn, &failed));
    std::vector<std::uint8_t> msg;
    ASSERT_FALSE(buildEchoRequest(v4 ? kEchoRequestV4 : kEchoRequestV6, 7, 9,
                                  echoData(platform::wallNow(), 8), &msg));
    const AddrKey dst = *keyOf(*addr(v4 ? kLoop4 : kLoop6));
    // Lane |lane| writes |n| requests tagged from |tag| on; gives the times it then takes.
    auto writeAndTake = [&](std::size_t lane, std::uint32_t tag, std::size_t n,
                            std::int64_t* before, std::int64_t* after) {
      std::vector<platform::SendSlot> slots;
      for (std::size_t i = 0; i < n; ++i) {
        slots.push_back({msg.data(), msg.size(), &dst, tag + static_cast<std::uint32_t>(i)});
      }
      *before = platform::wallNow().time_since_epoch().count();
      std::size_t sent = 0;
      EXPECT_FALSE(conn->Write(slots.data(), n, lane, &sent));
      EXPECT_EQ(sent, n);
      *after = platform::wallNow().time_since_epoch().count();
      std::vector<platform::SendTime> times;
      conn->TakeSendTimes(lane, &times);
      return times;
    };
    std::int64_t before = 0, after = 0;
    const auto times = writeAndTake(0, 100, 40, &before, &after);
    std::set<std::uint32_t> tags;
    for (const auto& t : times) {
      EXPECT_TRUE(tags.insert(t.tag).second) << "tag " << t.tag << " twice";
      EXPECT_GE(t.tag, 100u);
      EXPECT_LT(t.tag, 140u);
      EXPECT_GE(t.ns, before);
      EXPECT_LE(t.ns, after);
    }
    EXPECT_EQ(tags.size(), 40u);
    std::vector<platform::SendTime> again;
    conn->TakeSendTimes(0, &again);
    EXPECT_TRUE(again.empty()) << "each time once";

    // A raw socket's other lanes write through sockets of their own; all of a datagram
    // socket's lanes write through it.
    const auto other = writeAndTake(3, 200, 5, &before, &after);
    conn->TakeSendTimes(0, &again);
    if (spec.type == SocketType::kRaw) {
      EXPECT_EQ(other.size(), 5u);
      for (const auto& t : other) EXPECT_GE(t.tag, 200u);
    } else {
      EXPECT_TRUE(other.empty());
    }
    EXPECT_TRUE(again.empty());
    conn->EndSendTimes();
    conn->Close();
  }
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

// The link-local address of the peer's end of |link|, as text and as bytes.
bool peerLinkLocalAddress(const testutil::NetLink& link, std::string* text,
                          std::vector<std::uint8_t>* bytes) {
  auto ll = link.peer->Exec({"ip", "-6", "-o", "addr", "show", "dev", link.peerIf, "scope", "link"});
  const auto at = ll.out.find("fe80::");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no link-local address: " << ll.out << ll.err;
    return false;
  }
  *text = ll.out.substr(at, ll.out.find('/', at) - at);
  bytes->assign(16, 0);
  return inet_pton(AF_INET6, text->c_str(), bytes->data()) == 1;
}

TEST(RawSockets, APeerInANamespaceAnswersAndAnAbsentHostDoesNot) {
  ECHOROUND_REQUIRE_NETNS();
  std::string why;
  auto link = testutil::NetLink::Create(&why);
  ASSERT_TRUE(link) << why;
  // The peer's link-local address, reached through our end of the link.
  std::string peerLinkLocal;
  std::vector<std::uint8_t> llBytes;
  ASSERT_TRUE(peerLinkLocalAddress(*link, &peerLinkLocal, &llBytes));

  auto p = NewPinger();
  p->MaxRTT = 300ms;
  p->AddIPAddr(addr({192, 0, 2, 2}));
  p->AddIPAddr(addr({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}));
  p->AddIPAddr(addr({192, 0, 2, 3}));  // on the link, but no host has it
  p->AddIPAddr(addr(llBytes, link->hereIf));
  // The same target by the interface's index: a numeric zone is an index.
  const auto index = link->here->Exec({"cat", "/sys/class/net/" + link->hereIf + "/ifindex"});
  ASSERT_EQ(index.exitCode, 0) << index.err;
  p->AddIPAddr(addr(llBytes, index.out.substr(0, index.out.find('\n'))));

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

// A zone on an address that is not scoped is no part of the target: the reply, which
// carries no zone, still matches.
TEST(RawSockets, AZoneOnAnUnscopedLoopbackTargetStillMatches) {
  ECHOROUND_REQUIRE_RAW_SOCKETS();
  testutil::OwnLoopback loopback;
  auto p = NewPinger();
  p->MaxRTT = 200ms;
  p->AddIPAddr(addr(kLoop6, "lo"));
  p->AddIPAddr(addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, "lo"));
  EXPECT_EQ(runCycles(*p, 2), (std::map<std::string, int>{{"127.0.0.1", 2}, {"::1", 2}}));
}

// Every raw socket of the host sees every echo reply: two processes pinging one target
// each see the other's replies too, and neither takes them for its own.
TEST(RawSockets, TwoProcessesOnOneTargetEachGetTheirOwnRoundTrips) {
  ECHOROUND_REQUIRE_RAW_SOCKETS();
  testutil::OwnLoopback loopback;
  constexpr int kCycles = 20;
  int fds[2][2];
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(pipe(fds[i]), 0);
    pids[i] = fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      alarm(30);
      auto p = NewPinger();
      p->MaxRTT = 50ms;
      p->AddIPAddr(addr(kLoop4));
      p->AddIPAddr(addr(kLoop6));
      int reports = 0, zero = 0;
      p->OnRecv = [&](const IPAddress&, Duration rtt) {
        ++reports;
        if (rtt <= 0ns) ++zero;
      };
      for (int c = 0; c < kCycles; ++c) (void)p->Run();
      const std::string out = std::to_string(reports) + " " + std::to_string(zero);
      ssize_t ignored = write(fds[i][1], out.data(), out.size());
      (void)ignored;
      _exit(0);
    }
    close(fds[i][1]);
  }
  for (int i = 0; i < 2; ++i) {
    std::string got;
    char buf[64];
    for (ssize_t n; (n = read(fds[i][0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(fds[i][0]);
    int status = 0;
    waitpid(pids[i], &status, 0);
    EXPECT_EQ(got, std::to_string(2 * kCycles) + " 0") << "process " << i << ": reports, zero round trips";
  }
}

// A peer that answers each echo request first with a reply of another identifier, a
// short one and replies of the request's identifier and sequence number whose send time
// is forged (ten days ahead, a minute before, the epoch, the largest and the smallest
// time), and only then (2 ms later) with the real reply; for a second address it never
// sends the real one.
class CraftedPeer {
 public:
  CraftedPeer(const testutil::NetNS& ns, std::string real, std::string fake)
      : thread_([this, &ns, real, fake] { serve(ns, real, fake); }) {}
  ~CraftedPeer() {
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  static int sender(const std::string& from) {
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &sa.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  void serve(const testutil::NetNS& ns, const std::string& real, const std::string& fake) {
    testutil::InNetNS in(ns);
    const int reader = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    const int toReal = sender(real), toFake = sender(fake);
    ok_ = in.ok() && reader >= 0 && toReal >= 0 && toFake >= 0;
    while (ok_ && !stop_) {
      pollfd pfd{reader, POLLIN, 0};
      if (poll(&pfd, 1, 20) <= 0) continue;
      std::uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = recvfrom(reader, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 28 || buf[0] >> 4 != 4) continue;
      const size_t h = 4u * (buf[0] & 0x0f);
      std::vector<std::uint8_t> msg(buf + h, buf + n);
      if (msg.size() < 16 || msg[0] != 8) continue;  // echo requests only
      char dst[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, buf + 16, dst, sizeof dst);
      const int out = dst == real ? toReal : dst == fake ? toFake : -1;
      if (out < 0) continue;
      auto send = [&](std::vector<std::uint8_t> m) {
        m[0] = 0;
        m[2] = m[3] = 0;
        const std::uint16_t sum = internetChecksum(m);
        m[2] = static_cast<std::uint8_t>(sum >> 8);
        m[3] = static_cast<std::uint8_t>(sum);
        sendto(out, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
      };
      std::vector<std::uint8_t> foreign = msg;
      foreign[4] ^= 0x11;
      send(foreign);
      send(std::vector<std::uint8_t>(msg.begin(), msg.begin() + 12));  // 4 data bytes
      const std::int64_t sent = bytesToTime(std::span(msg).subspan(8)).time_since_epoch().count();
      for (std::int64_t forged : {sent + std::int64_t{240} * 3600 * 1000000000,
                                  sent - std::int64_t{60} * 1000000000, std::int64_t{0},
                                  INT64_MAX, INT64_MIN}) {
        std::vector<std::uint8_t> m = msg;
        const auto t = timeToBytes(platform::WallTime(Duration(forged)));
        std::copy(t.begin(), t.end(), m.begin() + 8);
        send(m);
      }
      if (out == toReal) {
        std::this_thread::sleep_for(2ms);
        send(msg);
      }
    }
    for (int fd : {reader, toReal, toFake}) {
      if (fd >= 0) close(fd);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> ok_{false};
  std::thread thread_;
};

// Also those that carry the cycle's echo numbers with a forged send time.
TEST(RawSockets, CraftedRepliesDoNotHideTheRealOneNorInventARoundTrip) {
  ECHOROUND_REQUIRE_NETNS();
  std::string why;
  auto link = testutil::NetLink::Create(&why);
  ASSERT_TRUE(link) << why;
  link->peer->Ip("addr add 192.0.2.4/24 dev " + link->peerIf);
  ASSERT_EQ(link->peer->Exec({"sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1"}).exitCode, 0);
  CraftedPeer peer(*link->peer, "192.0.2.2", "192.0.2.4");
  auto p = NewPinger();
  p->MaxRTT = 300ms;
  p->AddIPAddr(addr({192, 0, 2, 2}));
  p->AddIPAddr(addr({192, 0, 2, 4}));
  std::map<std::string, std::vector<Duration>> rtts;
  p->OnRecv = [&](const IPAddress& a, Duration rtt) { rtts[a.String()].push_back(rtt); };
  testutil::InNetNS in(*link->here);
  ASSERT_TRUE(in.ok());
  (void)p->Run();  // neighbour discovery
  ASSERT_TRUE(peer.ok());
  rtts.clear();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(p->Run());
  ASSERT_EQ(rtts["192.0.2.2"].size(), 3u);
  for (Duration rtt : rtts["192.0.2.2"]) {
    EXPECT_GE(rtt, 2ms) << "the real reply's round trip";
    EXPECT_LT(rtt, 300ms);
  }
  EXPECT_EQ(rtts["192.0.2.4"], std::vector<Duration>(3, 0ns)) << "only foreign replies: 0 at the end";
  const CycleStats s = p->Stats();
  EXPECT_EQ(s.Reported, 2);
  EXPECT_EQ(s.ZeroRTT, 1);
  EXPECT_EQ(s.Duplicate, 2 * 7 - 1) << "every crafted reply but the one reported with 0";
}

// A peer that, on the first echo request of each cycle it sees (the first after a quiet
// spell), answers for every address of |forged| too: replies that copy that request's
// identifier, sequence number and data, with forged source addresses. A host that
// receives one target's request thus tries to make every other target look alive.
class SpoofingPeer {
 public:
  SpoofingPeer(const testutil::NetNS& ns, std::vector<std::string> forged)
      : forged_(std::move(forged)), thread_([this, &ns] { serve(ns); }) {}
  ~SpoofingPeer() {
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return ok_; }
  int bursts() const { return bursts_; }

 private:
  void serve(const testutil::NetNS& ns) {
    testutil::InNetNS in(ns);
    const int reader = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    const int writer = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);  // own headers
    ok_ = in.ok() && reader >= 0 && writer >= 0;
    auto last = std::chrono::steady_clock::now() - 1h;
    while (ok_ && !stop_) {
      pollfd pfd{reader, POLLIN, 0};
      if (poll(&pfd, 1, 20) <= 0) continue;
      std::uint8_t buf[1500];
      const ssize_t n = recv(reader, buf, sizeof buf, 0);
      if (n < 28 || buf[0] >> 4 != 4) continue;
      const size_t h = 4u * (buf[0] & 0x0f);
      if (static_cast<size_t>(n) < h + 16 || buf[h] != 8) continue;  // echo requests only
      const auto now = std::chrono::steady_clock::now();
      const bool quiet = now - last > 150ms;
      last = now;
      if (!quiet) continue;
      ++bursts_;
      std::vector<std::uint8_t> reply(buf + h, buf + n);
      reply[0] = 0;
      reply[2] = reply[3] = 0;
      const std::uint16_t sum = internetChecksum(reply);
      reply[2] = static_cast<std::uint8_t>(sum >> 8);
      reply[3] = static_cast<std::uint8_t>(sum);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      std::memcpy(&to.sin_addr, buf + 12, 4);  // back to the request's source
      for (const std::string& from : forged_) {
        std::vector<std::uint8_t> dgram(20, 0);
        dgram[0] = 0x45;
        dgram[8] = 64;  // time to live
        dgram[9] = IPPROTO_ICMP;
        inet_pton(AF_INET, from.c_str(), dgram.data() + 12);
        std::memcpy(dgram.data() + 16, buf + 12, 4);
        dgram.insert(dgram.end(), reply.begin(), reply.end());  // the kernel fills in the rest
        sendto(writer, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    }
    for (int fd : {reader, writer}) {
      if (fd >= 0) close(fd);
    }
  }

  const std::vector<std::string> forged_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ok_{false};
  std::atomic<int> bursts_{0};
  std::thread thread_;
};

// 128 targets answer; 128 others do not, and the peer forges their replies from the
// request of one that does. Only a target's own request carries its sequence number, so
// each forged reply passes only by chance (1 in 65,536): such targets are reported with
// 0 at the window's end, as for any reply that is not their own. Datagram sockets, whose
// identifier the kernel sets, the same.
TEST(RawSockets, RepliesForgedFromAnotherTargetsRequestDoNotMakeATargetAlive) {
  ECHOROUND_REQUIRE_NETNS();
  std::string why;
  auto link = testutil::NetLink::Create(&why);
  ASSERT_TRUE(link) << why;
  link->peer->Ip("route add local 198.51.100.0/25 dev lo");  // the peer answers for these
  link->here->Ip("route add 198.51.100.0/24 via 192.0.2.2");
  link->here->Sysctl("net.ipv4.ping_group_range", "0 0");
  std::vector<std::string> forged;
  for (int i = 128; i < 256; ++i) forged.push_back("198.51.100." + std::to_string(i));
  SpoofingPeer peer(*link->peer, forged);
  for (SocketKind kind : {SocketKind::kRaw, SocketKind::kDatagram}) {
    SCOPED_TRACE(kind == SocketKind::kRaw ? "raw" : "datagram");
    auto p = NewPinger();
    p->MaxRTT = 300ms;
    p->Sockets = kind;
    for (int i = 0; i < 256; ++i) p->AddIPAddr(addr({198, 51, 100, static_cast<std::uint8_t>(i)}));
    int answered = 0, forgedAlive = 0, forgedZero = 0;
    p->OnRecv = [&](const IPAddress& a, Duration rtt) {
      const bool isForged = a.ip[3] >= 128;
      if (!isForged && rtt > 0ns) ++answered;
      if (isForged) ++(rtt > 0ns ? forgedAlive : forgedZero);
    };
    testutil::InNetNS in(*link->here);
    ASSERT_TRUE(in.ok());
    EXPECT_FALSE(p->Run());  // neighbour discovery
    ASSERT_TRUE(peer.ok());
    answered = forgedAlive = forgedZero = 0;
    const int bursts = peer.bursts();
    constexpr int kCycles = 2;
    for (int c = 0; c < kCycles; ++c) EXPECT_FALSE(p->Run());
    EXPECT_GE(peer.bursts() - bursts, kCycles) << "a forged burst per cycle";
    EXPECT_GE(answered, kCycles * 120) << "the targets that answer, of " << kCycles * 128;
    EXPECT_LE(forgedAlive, 1) << "forged replies taken for a target's own";
    EXPECT_GE(forgedZero, kCycles * 120) << "the forged replies came, and were not their own";
  }
}

// A flood of foreign ICMP from the peer (tests/hostile/icmpflood.py) that goes on past
// the end of every window: each cycle still ends soon after its window, and what was
// still coming in at its end is counted as left over, not read without end.
TEST(RawSockets, UnderAFloodEveryCycleEndsAndCountsWhatIsLeft) {
  ECHOROUND_REQUIRE_NETNS();
  std::string why;
  auto link = testutil::NetLink::Create(&why);
  ASSERT_TRUE(link) << why;
  const std::string log = "/tmp/" + link->peer->name() + "-flood.log";
  struct RemoveLog {
    std::string path;
    ~RemoveLog() { std::remove(path.c_str()); }
  } removeLog{log};
  // The strangers' echo requests are answered here; a permanent neighbour lets those
  // answers leave at once instead of waiting for an address that nobody has.
  const std::string show = link->peer->Exec({"ip", "-o", "link", "show", link->peerIf}).out;
  const size_t at = show.find("link/ether ");
  ASSERT_NE(at, std::string::npos) << show;
  link->here->Ip("neigh add 192.0.2.77 lladdr " + show.substr(at + 11, 17) + " dev " +
                 link->hereIf + " nud permanent");
  auto flood = link->peer->Spawn({"python3", testutil::testDir() + "/hostile/icmpflood.py",
                                  "--to", "192.0.2.1", "--target", "192.0.2.2", "--stranger",
                                  "192.0.2.77", "--seconds", "20", "--rate", "100000"},
                                 log);
  const auto started = std::chrono::steady_clock::now();
  while (testutil::readFile(log).find("flooding\n") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now() - started, 10s) << testutil::readFile(log);
    std::this_thread::sleep_for(20ms);
  }
  auto p = NewPinger();
  p->MaxRTT = 200ms;
  p->AddIPAddr(addr(kPeer4));
  // What comes while OnIdle runs, after the window, is left over for certain.
  p->OnIdle = [] { std::this_thread::sleep_for(20ms); };
  testutil::InNetNS in(*link->here);
  ASSERT_TRUE(in.ok());
  std::int64_t left = 0, foreign = 0;
  for (int c = 0; c < 4; ++c) {
    const auto t0 = std::chrono::steady_clock::now();
    const Error err = p->Run();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(err) << err.Text();
    EXPECT_LT(took, 200ms + 1s) << "cycle " << c << ": a generous bound";
    const CycleStats s = p->Stats();
    EXPECT_EQ(s.Sent, 1);
    left += s.LeftQueued;
    foreign += s.NotTarget;
  }
  flood->Stop();
  std::printf("flood: %s4 cycles: %lld not from a target, %lld left over\n",
              testutil::readFile(log).c_str(), static_cast<long long>(foreign),
              static_cast<long long>(left));
  EXPECT_GT(foreign, 0) << "the flood reached the cycles: " << testutil::readFile(log);
  EXPECT_GT(left, 0) << "what was still coming at the end is counted as left over";
}

}  // namespace
}  // namespace echoround
