// The tool on a hostile network: while it pings a peer across a link, a flooder in the
// peer's namespace sends the tool's namespace ICMP that nobody asked for (see
// tests/hostile/icmpflood.py). The tool must keep reporting the peer, one line per cycle,
// end every cycle on time, and end normally.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace echoround::testutil {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kCycles = 5;
// A cycle lasts the wait window of one second plus the time the receivers take to
// leave (up to about 100 ms); 150 ms per cycle allows for the opening and the send step.
constexpr milliseconds kCycleBound{1150};
// Process start, the literal "lookup" and the sanitizer builds' slower start.
constexpr milliseconds kStartSlack{1500};
// How much later than the bound one report line may follow the one before.
constexpr milliseconds kGapSlack{500};
constexpr milliseconds kHangLimit{20000};
// The flood outlasts the tool's run; it stops by itself in any case.
constexpr int kFloodSeconds = 9;
constexpr int kFloodRate = 3000;  // datagrams a second

struct Line {
  milliseconds at;  // since the tool was started
  std::string text;
};

struct TimedRun {
  int exitCode = -1;  // -1 when it ended by a signal or was killed
  int signal = 0;
  bool hung = false;
  milliseconds took{0};
  std::vector<Line> out;  // one entry per write to standard output
  std::string err;
};

// Runs |argv| with standard output on a socket that keeps write boundaries, stamping
// every write with its arrival time; kills it after kHangLimit.
TimedRun runTimed(const std::vector<std::string>& argv) {
  TimedRun r;
  int out[2], err[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, out) != 0 ||
      pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make the output channels";
    return r;
  }
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    signal(SIGPIPE, SIG_DFL);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<milliseconds>(start + kHangLimit - Clock::now());
    if (left.count() <= 0) {
      r.hung = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0 && i == 0) {
        r.out.push_back({std::chrono::duration_cast<milliseconds>(Clock::now() - start),
                         std::string(buf, static_cast<size_t>(n))});
      } else if (n > 0) {
        r.err.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  if (!r.hung && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The round-trip time text of a report line of 192.0.2.2, or "" when |line| is not one.
std::string rttOf(const std::string& line) {
  const std::string head = "IP Addr: 192.0.2.2 receive, RTT: ";
  if (line.rfind(head, 0) != 0 || line.size() <= head.size() + 1 || line.back() != '\n')
    return "";
  return line.substr(head.size(), line.size() - head.size() - 1);
}

// True for the text of a positive time below one second: a whole part of 1 to 9 first,
// then digits with at most one point, then a unit.
bool isPositiveRTT(std::string rtt) {
  bool unit = false;
  for (const std::string u : {"ns", "\xc2\xb5s", "ms"}) {
    if (rtt.size() > u.size() && rtt.compare(rtt.size() - u.size(), u.size(), u) == 0) {
      rtt.resize(rtt.size() - u.size());
      unit = true;
      break;
    }
  }
  if (!unit || rtt[0] < '1' || rtt[0] > '9' || rtt.back() == '.') return false;
  return rtt.find_first_not_of("0123456789.") == std::string::npos &&
         rtt.find('.') == rtt.rfind('.');
}

// The ICMP counter |counter| (InMsgs, OutEchoReps, ...) of namespace |ns|, from
// /proc/net/snmp.
long icmpCounter(const NetNS& ns, const std::string& counter) {
  const std::vector<std::string> lines = splitLines(ns.Exec({"cat", "/proc/net/snmp"}).out);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind("Icmp: ", 0) != 0 || lines[i + 1].rfind("Icmp: ", 0) != 0) continue;
    std::istringstream names(lines[i]), values(lines[i + 1]);
    for (std::string name, value; names >> name && values >> value;)
      if (name == counter) return std::atol(value.c_str());
  }
  ADD_FAILURE() << "no ICMP counters for " << ns.name();
  return 0;
}

// The tool in |here| pings 192.0.2.2 in |peer|; the flooder runs in |peer| and sends to
// 192.0.2.1, from the peer's own address and from strangers: 192.0.2.77 on the link and
// 198.51.100.9 behind no route.
class HostileNetwork : public testing::Test {
 protected:
  void SetUp() override {
    ECHOROUND_REQUIRE_RAW_SOCKETS();
    ECHOROUND_REQUIRE_NETNS();
    std::string why;
    link = NetLink::Create(&why);
    ASSERT_TRUE(link) << why;
    floodLog = "/tmp/" + link->peer->name() + "-flood.log";
    // The flood's echo requests from 192.0.2.77 are answered by the kernel here. With no
    // host behind that address the answers would wait for an address resolution that
    // never succeeds, holding buffer of the kernel's ICMP sockets, which all namespaces
    // share: echo replies anywhere on the machine, the peer's and loopback's in parallel
    // tests among them, would then be dropped. A permanent neighbour entry (the peer's
    // link address, which throws them away) lets the answers leave at once.
    const std::string mac = PeerLinkAddress();
    ASSERT_NE(mac, "");
    link->here->Ip("neigh add 192.0.2.77 lladdr " + mac + " dev " + link->hereIf +
                   " nud permanent");
  }

  std::string PeerLinkAddress() const {
    const std::string show = link->peer->Exec({"ip", "-o", "link", "show", link->peerIf}).out;
    const size_t at = show.find("link/ether ");
    if (at == std::string::npos) return "";
    return show.substr(at + 11, show.find(' ', at + 11) - at - 11);
  }

  void TearDown() override {
    flood.reset();
    if (!floodLog.empty()) std::remove(floodLog.c_str());
  }

  // Starts the flooder and waits until its first batch is out.
  void StartFlood(bool forgeTargetReplies) {
    std::vector<std::string> argv = {
        "python3",     testDir() + "/hostile/icmpflood.py",
        "--to",        "192.0.2.1",
        "--target",    "192.0.2.2",
        "--stranger",  "192.0.2.77",
        "--stranger",  "198.51.100.9",
        "--seconds",   std::to_string(kFloodSeconds),
        "--rate",      std::to_string(kFloodRate)};
    if (forgeTargetReplies) argv.push_back("--forge-target-replies");
    flood = link->peer->Spawn(argv, floodLog);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (readFile(floodLog).find("flooding\n") == std::string::npos) {
      ASSERT_LT(Clock::now(), deadline) << "the flooder did not start: " << readFile(floodLog);
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  // Runs the tool under the flood, then stops the flooder and checks that the flood
  // lasted the whole run and reached the tool's namespace.
  TimedRun RunToolUnderFlood() {
    const long before = icmpCounter(*link->here, "InMsgs");
    TimedRun r = runTimed({"ip", "netns", "exec", link->here->name(), toolPath(), "-host",
                           "192.0.2.2", "-c", std::to_string(kCycles)});
    flood->Stop();
    const long received = icmpCounter(*link->here, "InMsgs") - before;
    const std::string log = readFile(floodLog);
    long sent = 0;
    const size_t at = log.find("sent ");
    if (at != std::string::npos) sent = std::atol(log.c_str() + at + 5);
    EXPECT_NE(log.find("stopped\n"), std::string::npos)
        << "the flood ended before the tool did: " << log;
    // Allow for a slow flooder (sanitizer builds running alongside), not for none.
    EXPECT_GE(sent, kFloodRate / 4 * r.took.count() / 1000) << log;
    EXPECT_GE(received, sent / 2) << "sent " << sent;
    std::printf("hostile: flooder sent %ld datagrams, the tool's namespace took in %ld ICMP\n",
                sent, received);
    // Where the genuine exchange stands: requests sent and replies taken in here, requests
    // taken in and replies sent by the peer.
    std::printf("hostile: here OutEchos %ld InEchoReps %ld, peer InEchos %ld OutEchoReps %ld\n",
                icmpCounter(*link->here, "OutEchos"), icmpCounter(*link->here, "InEchoReps"),
                icmpCounter(*link->peer, "InEchos"), icmpCounter(*link->peer, "OutEchoReps"));
    return r;
  }

  // Checks what holds under any flood: a normal end on time, the listing, one report
  // line of the target per cycle and "finished"; returns the report lines' RTT texts.
  std::vector<std::string> ExpectEveryCycleReportedOnTime(const TimedRun& r) {
    std::vector<std::string> texts;
    for (const Line& l : r.out) texts.push_back(std::to_string(l.at.count()) + " ms: " + l.text);
    SCOPED_TRACE(testing::PrintToString(texts) + " stderr: " + r.err);
    EXPECT_FALSE(r.hung) << "the tool did not end within " << kHangLimit.count() << " ms";
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_LE(r.took, kCycles * kCycleBound + kStartSlack);
    std::vector<std::string> rtts;
    if (r.out.size() != 3 + kCycles) {
      ADD_FAILURE() << "want the listing, " << kCycles << " report lines and \"finished\"";
      return rtts;
    }
    EXPECT_EQ(r.out[0].text, "List of addresses:\n");
    EXPECT_EQ(r.out[1].text, "\t 192.0.2.2\n");
    for (int i = 0; i < kCycles; ++i) {
      const Line& l = r.out[static_cast<size_t>(2 + i)];
      rtts.push_back(rttOf(l.text));
      EXPECT_NE(rtts.back(), "") << "not a report line of 192.0.2.2: " << l.text;
      // The report line of a cycle comes early in it; the next one's at most a cycle later.
      if (i > 0) {
        EXPECT_LE(l.at - r.out[static_cast<size_t>(1 + i)].at, kCycleBound + kGapSlack)
            << "report line " << i + 1;
      }
    }
    EXPECT_EQ(r.out.back().text, "finished\n");
    std::printf("hostile: %d cycles in %lld ms, RTTs:", kCycles,
                static_cast<long long>(r.took.count()));
    for (const std::string& rtt : rtts) std::printf(" %s", rtt.c_str());
    std::printf("\n");
    return rtts;
  }

  std::unique_ptr<NetLink> link;
  std::unique_ptr<Child> flood;
  std::string floodLog;
};

// Nothing in this flood is an echo reply from the target: replies from strangers (with
// IPv4 options, oversized, with bad checksums), truncated datagrams, echo requests, ICMP
// errors and other types, the last four from the target too. None of it may count, so
// every cycle reports the peer's genuine reply with its real round-trip time. (The
// kernel hands no raw socket an ICMP message shorter than its 8-byte header, and the
// tool's socket takes in nothing but echo replies.)
TEST_F(HostileNetwork, FloodOfForeignICMPLeavesTheGenuineRepliesReported) {
  StartFlood(false);
  const TimedRun r = RunToolUnderFlood();
  const std::vector<std::string> rtts = ExpectEveryCycleReportedOnTime(r);
  for (const std::string& rtt : rtts) EXPECT_TRUE(isPositiveRTT(rtt)) << rtt;
}

// Echo replies from the target with identifiers and sequence numbers of its own choice
// are replies from a target: when one comes before the genuine reply it is what the
// cycle reports, with RTT 0, and the genuine one that follows is not reported again.
TEST_F(HostileNetwork, ForgedRepliesFromTheTargetCountOncePerCycleWithRTTZero) {
  StartFlood(true);
  const TimedRun r = RunToolUnderFlood();
  const std::vector<std::string> rtts = ExpectEveryCycleReportedOnTime(r);
  for (const std::string& rtt : rtts) EXPECT_TRUE(rtt == "0s" || isPositiveRTT(rtt)) << rtt;
}

}  // namespace
}  // namespace echoround::testutil
