// The tool on a hostile network: while it pings a peer across a link, a flooder in the
// peer's namespace sends the tool's namespace ICMP that nobody asked for (see
// tests/hostile/icmpflood.py). The tool must keep reporting the peer, one line per cycle,
// end every cycle on time, and end normally.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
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

// Runs |argv| with standard output on a socket that keeps write boundaries, stamping
// every write with its arrival time; kills it after kHangLimit.
ProcResult runTimed(const std::vector<std::string>& argv) {
  ProcOptions opts;
  opts.keepWrites = true;
  opts.timeout = kHangLimit;
  return runProcess(argv, opts);
}

// True for a time above 0 and below one second.
bool isPositiveRTT(std::int64_t nanos) { return nanos > 0 && nanos < 1000000000; }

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
  ProcResult RunToolUnderFlood() {
    const long before = icmpCounter(*link->here, "InMsgs");
    ProcResult r = runTimed({"ip", "netns", "exec", link->here->name(), toolPath(), "-host",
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
  // line of the target per cycle and "finished"; returns the report lines.
  std::vector<ReportLine> ExpectEveryCycleReportedOnTime(const ProcResult& r) {
    std::vector<std::string> texts;
    for (size_t i = 0; i < r.outWrites.size(); ++i)
      texts.push_back(std::to_string(r.outTimes[i].count()) + " ms: " + r.outWrites[i]);
    SCOPED_TRACE(testing::PrintToString(texts) + " stderr: " + r.err);
    EXPECT_FALSE(r.timedOut) << "the tool did not end within " << kHangLimit.count() << " ms";
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_LE(r.took, kCycles * kCycleBound + kStartSlack);
    std::vector<ReportLine> reports;
    if (r.outWrites.size() != 3 + kCycles) {
      ADD_FAILURE() << "want the listing, " << kCycles << " report lines and \"finished\"";
      return reports;
    }
    EXPECT_EQ(r.outWrites[0], "List of addresses:\n");
    EXPECT_EQ(r.outWrites[1], "\t 192.0.2.2\n");
    for (size_t i = 2; i < 2 + kCycles; ++i) {
      const std::optional<ReportLine> line = parseReportLine(r.outWrites[i]);
      EXPECT_TRUE(line && line->addr == "192.0.2.2")
          << "not a report line of 192.0.2.2: " << r.outWrites[i];
      reports.push_back(line.value_or(ReportLine{"", "none", -1}));
      // The report line of a cycle comes early in it; the next one's at most a cycle later.
      if (i > 2) {
        EXPECT_LE(r.outTimes[i] - r.outTimes[i - 1], kCycleBound + kGapSlack)
            << "report line " << i - 1;
      }
    }
    EXPECT_EQ(r.outWrites.back(), "finished\n");
    std::printf("hostile: %d cycles in %lld ms, RTTs:", kCycles,
                static_cast<long long>(r.took.count()));
    for (const ReportLine& l : reports) std::printf(" %s", l.rtt.c_str());
    std::printf("\n");
    return reports;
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
  const ProcResult r = RunToolUnderFlood();
  for (const ReportLine& l : ExpectEveryCycleReportedOnTime(r))
    EXPECT_TRUE(isPositiveRTT(l.rttNanos)) << l.rtt;
}

// Echo replies from the target with identifiers and sequence numbers of its own choice
// are not the target's own reply: they do not end the wait for it, so every cycle
// reports the genuine reply, once, with its real round-trip time.
TEST_F(HostileNetwork, ForgedRepliesFromTheTargetDoNotHideItsOwn) {
  StartFlood(true);
  const ProcResult r = RunToolUnderFlood();
  for (const ReportLine& l : ExpectEveryCycleReportedOnTime(r))
    EXPECT_TRUE(isPositiveRTT(l.rttNanos)) << l.rtt;
}

}  // namespace
}  // namespace echoround::testutil
