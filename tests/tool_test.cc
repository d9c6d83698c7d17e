// The tool end to end: the real binary, real raw sockets, namespaces made by the test.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil.h"
#include "tests/usage_text.h"

namespace echoround {
namespace {

using testutil::ProcOptions;
using testutil::ProcResult;
using testutil::Redirect;
using testutil::toolPath;
using testutil::usageWrites;

// Runs |argv| (argv[0] is the tool path as the caller types it) with every write to
// standard output and standard error kept apart.
ProcResult runTool(const std::vector<std::string>& argv, ProcOptions opts = {}) {
  opts.keepWrites = true;
  ProcResult r = testutil::runProcess(argv, opts);
  EXPECT_FALSE(r.timedOut) << "the tool did not end";
  return r;
}

// True for a report line of |addr| with a positive round-trip time.
bool isReportLine(const std::string& write, const std::string& addr) {
  const std::optional<testutil::ReportLine> line = testutil::parseReportLine(write);
  return line && line->addr == addr && line->rttNanos > 0;
}

// Checks that |out| is the listing of |listed|, then |replies| report lines of |addr| with
// a positive round-trip time, then "finished".
void expectPinged(const std::vector<std::string>& out, const std::string& listed,
                  const std::string& addr, size_t replies) {
  ASSERT_EQ(out.size(), 3 + replies) << testing::PrintToString(out);
  EXPECT_EQ(out[0], "List of addresses:\n");
  EXPECT_EQ(out[1], "\t " + listed + "\n");
  for (size_t i = 2; i < 2 + replies; ++i) {
    EXPECT_TRUE(isReportLine(out[i], addr)) << out[i];
  }
  EXPECT_EQ(out.back(), "finished\n");
}

TEST(ToolCommandLine, HelpAndErrorsWriteToStandardErrorAndExitWith2) {
  const struct {
    std::vector<std::string> args;
    const char* message;  // nullptr: usage text alone
  } kCases[] = {
      {{"-h"}, nullptr},
      {{"--help=yes"}, nullptr},
      {{"-h", "-x"}, nullptr},
      {{"-x", "-h"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"---c"}, "bad flag syntax: ---c"},
      {{"-host"}, "flag needs an argument: -host"},
      {{"-c", "-h"},
       "invalid value \"-h\" for flag -c: parse int64: parsing \"-h\": invalid syntax"},
      {{"-c", "5", "-c", "08"},
       "invalid value \"08\" for flag -c: parse int64: parsing \"08\": invalid syntax"},
      {{"-c", "-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -c: parse int64: parsing "
       "\"-9223372036854775809\": value out of range"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> argv = {toolPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(argv));
    ProcResult r = runTool(argv);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.outWrites.empty()) << testing::PrintToString(r.outWrites);
    std::vector<std::string> want;
    if (c.message != nullptr) want.push_back(std::string(c.message) + "\n");
    for (const std::string& w : usageWrites(toolPath())) want.push_back(w);
    EXPECT_EQ(r.errWrites, want);
  }
}

TEST(ToolCommandLine, UsageHeadingShowsThePathAsTyped) {
  const std::string path = toolPath();
  const std::string dir = path.substr(0, path.rfind('/'));
  const std::string base = path.substr(path.rfind('/') + 1);
  const struct {
    std::string typed;
    std::string cwd;
  } kCases[] = {
      {"./" + base, dir},
      {dir + "/./" + base, ""},
      {dir + "//" + base, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.typed);
    ProcOptions opts;
    opts.cwd = c.cwd;
    ProcResult r = runTool({c.typed, "-help"}, opts);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.errWrites, usageWrites(c.typed));
  }
}

TEST(ToolRun, EmptyHostStopsWithThePanicLine) {
  ProcResult r = runTool({toolPath(), "-host="});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(r.outWrites.empty()) << testing::PrintToString(r.outWrites);
  EXPECT_EQ(r.errWrites, std::vector<std::string>{"panic: lookup : no such host\n"});
}

TEST(ToolRun, HostWithoutIPv4AddressEndsWithTheAddressErrorAndStatus1) {
  for (const char* count : {"3", "0"}) {
    SCOPED_TRACE(count);
    ProcResult r = runTool({toolPath(), "-host", "::1", "-c", count});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.outWrites, (std::vector<std::string>{"List of addresses:\n", "\t ::1\n",
                                                "address ::1: no suitable address found\n"}));
    EXPECT_TRUE(r.errWrites.empty()) << testing::PrintToString(r.errWrites);
  }
}

TEST(ToolRun, CountOfZeroOrLessRunsNoCycle) {
  // Any cycle would add a line: a report line with the privilege, an error line without.
  for (const char* count : {"0", "-1", "-0x8000000000000000"}) {
    SCOPED_TRACE(count);
    ProcResult r = runTool({toolPath(), "-host", "127.0.0.1", "-c", count});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.outWrites,
              (std::vector<std::string>{"List of addresses:\n", "\t 127.0.0.1\n", "finished\n"}));
    EXPECT_TRUE(r.errWrites.empty()) << testing::PrintToString(r.errWrites);
  }
}

// The line about lost output follows a run that wrote to standard output; a run that
// stops before it (help, a wrong command line, a failed first lookup) ends as usual.
TEST(ToolRun, LostOutputIsReportedAfterEveryOutcomeThatWritesResults) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const std::string kLost = "error: standard output: write: no space left on device\n";
  const struct {
    std::vector<std::string> args;
    Redirect stdoutTo;
    int exitCode;
    std::vector<std::string> err;
  } kCases[] = {
      {{"-host", "::1"}, Redirect::To(full), 1, {kLost}},
      {{"-host", "127.0.0.1", "-c", "0"}, Redirect::To(full), 1, {kLost}},
      {{"-host", "127.0.0.1", "-c", "0"}, Redirect::Closed(), 1,
       {"error: standard output: closed at start\n"}},
      {{"-host="}, Redirect::Closed(), 2, {"panic: lookup : no such host\n"}},
      {{"-h"}, Redirect::To(full), 2, usageWrites(toolPath())},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> argv = {toolPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(argv));
    ProcOptions opts;
    opts.stdio[1] = c.stdoutTo;
    ProcResult r = runTool(argv, opts);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.errWrites, c.err);
  }
  close(full);
}

TEST(ToolRun, BrokenPipeEndsTheProcessBySIGPIPE) {
  const struct {
    std::vector<std::string> args;
    int brokenFd;
  } kCases[] = {
      {{"-host", "127.0.0.1", "-c", "0"}, 1},
      {{"-h"}, 2},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> argv = {toolPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(argv));
    ProcOptions opts;
    opts.stdio[c.brokenFd] = Redirect::BrokenPipe();
    ProcResult r = runTool(argv, opts);
    EXPECT_EQ(r.signal, SIGPIPE);
  }
}

TEST(ToolRun, WithoutTheRawSocketPrivilegeEveryCycleFails) {
  std::vector<std::string> argv = {toolPath(), "-host", "127.0.0.1"};
  if (testutil::haveRawSockets()) {
    // Root keeps no CAP_NET_RAW across the exec once it is out of the bounding set.
    argv.insert(argv.begin(),
                {"setpriv", "--bounding-set=-net_raw", "--inh-caps=-net_raw", "--"});
  }
  ProcResult r = runTool(argv);
  EXPECT_EQ(r.exitCode, 0);
  const std::string kDenied = "listen ip4:icmp : socket: operation not permitted\n";
  EXPECT_EQ(r.outWrites, (std::vector<std::string>{"List of addresses:\n", "\t 127.0.0.1\n", kDenied,
                                             kDenied, kDenied, "finished\n"}));
  EXPECT_TRUE(r.errWrites.empty()) << testing::PrintToString(r.errWrites);
}

// The tool run inside a namespace of the test's own, which has only lo. A raw socket sees
// every echo reply of its namespace, so a reply to another program's ping from the same
// address would count as the target's (with a round-trip time of 0); a namespace of its
// own keeps the loopback replies to this run's.
class ToolInNetNS : public testing::Test {
 protected:
  void SetUp() override {
    ECHOROUND_REQUIRE_RAW_SOCKETS();
    ECHOROUND_REQUIRE_NETNS();
    std::string why;
    ns = testutil::NetNS::Create(&why);
    ASSERT_TRUE(ns) << why;
  }

  ProcResult run(const std::vector<std::string>& argv, const ProcOptions& opts = {}) const {
    std::vector<std::string> full = {"ip", "netns", "exec", ns->name()};
    full.insert(full.end(), argv.begin(), argv.end());
    return runTool(full, opts);
  }

  std::unique_ptr<testutil::NetNS> ns;
};

TEST_F(ToolInNetNS, PingsLoopbackAndReportsEveryReply) {
  ProcResult r = run({toolPath(), "-host", "127.0.0.1", "-c", "2"});
  EXPECT_EQ(r.exitCode, 0);
  expectPinged(r.outWrites, "127.0.0.1", "127.0.0.1", 2);
  EXPECT_TRUE(r.errWrites.empty()) << testing::PrintToString(r.errWrites);
}

TEST_F(ToolInNetNS, ListsLiteralsAsTypedAndPingsTheirIPv4Address) {
  for (const char* literal : {"127.000.000.001", "::ffff:127.0.0.1", "::ffff:7f00:1"}) {
    SCOPED_TRACE(literal);
    ProcResult r = run({toolPath(), "-host", literal, "-c", "1"});
    EXPECT_EQ(r.exitCode, 0);
    expectPinged(r.outWrites, literal, "127.0.0.1", 1);
  }
}

TEST_F(ToolInNetNS, UnspecifiedIPv6AddressPingsTheIPv4UnspecifiedAddress) {
  ProcResult r = run({toolPath(), "-host", "::", "-c", "1"});
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_GE(r.outWrites.size(), 3u) << testing::PrintToString(r.outWrites);
  EXPECT_EQ(r.outWrites[0], "List of addresses:\n");
  EXPECT_EQ(r.outWrites[1], "\t ::\n");
  // The kernel answers 0.0.0.0 from a loopback address, which is not the target; whatever
  // is reported must be for the target itself, and no cycle may fail.
  for (size_t i = 2; i + 1 < r.outWrites.size(); ++i) {
    EXPECT_TRUE(isReportLine(r.outWrites[i], "0.0.0.0")) << r.outWrites[i];
  }
  EXPECT_EQ(r.outWrites.back(), "finished\n");
}

TEST_F(ToolInNetNS, WithoutArgumentsPingsTheDefaultHostThreeTimes) {
  // The default host comes from the namespace's own hosts file; DNS would go to a server
  // inside the namespace, where none listens.
  ns->WriteEtc("hosts", "127.0.0.1 example.com\n");
  ns->WriteEtc("nsswitch.conf", "hosts: files dns\n");
  ns->WriteEtc("resolv.conf", "nameserver 127.0.0.1\n");
  ProcResult r = run({toolPath()});
  EXPECT_EQ(r.exitCode, 0);
  expectPinged(r.outWrites, "127.0.0.1", "127.0.0.1", 3);
  EXPECT_TRUE(r.errWrites.empty()) << testing::PrintToString(r.errWrites);
}

// Lines that standard output does not take change nothing in the run: every cycle still
// pings, and the tool ends with status 1 and one line on standard error that says why.
TEST_F(ToolInNetNS, OutputThatCannotBeWrittenEndsWithStatus1AfterEveryCycle) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const struct {
    const char* why;
    Redirect stdoutTo;
    const char* err;
  } kCases[] = {
      {"a full device", Redirect::To(full),
       "error: standard output: write: no space left on device\n"},
      // Without the /dev/null put in its place, the raw socket would be descriptor 1
      // and take the report lines.
      {"closed", Redirect::Closed(), "error: standard output: closed at start\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    ProcOptions opts;
    opts.stdio[1] = c.stdoutTo;
    const long sent = testutil::icmpCounter(*ns, "OutEchos");
    const long replies = testutil::icmpCounter(*ns, "InEchoReps");
    ProcResult r = run({toolPath(), "-host", "127.0.0.1", "-c", "2"}, opts);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.errWrites, std::vector<std::string>{c.err});
    EXPECT_EQ(testutil::icmpCounter(*ns, "OutEchos") - sent, 2);
    EXPECT_EQ(testutil::icmpCounter(*ns, "InEchoReps") - replies, 2);
  }
  close(full);
}

TEST_F(ToolInNetNS, ClosedStandardInputAndErrorChangeNothing) {
  for (int fd : {0, 2}) {
    SCOPED_TRACE(fd);
    ProcOptions opts;
    opts.stdio[fd] = Redirect::Closed();
    ProcResult r = run({toolPath(), "-host", "127.0.0.1", "-c", "1"}, opts);
    EXPECT_EQ(r.exitCode, 0);
    expectPinged(r.outWrites, "127.0.0.1", "127.0.0.1", 1);
  }
}

// Standard output that refuses some lines and takes later ones: a non-blocking pipe that
// is full until the first cycle has begun. The lines refused are lost, the later ones
// and "finished" arrive as usual, and the exit status says that something was lost.
TEST_F(ToolInNetNS, LinesAfterAFailedOneAreStillWritten) {
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(pipeFds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string filler(4096, 'x');
  while (write(pipeFds[1], filler.data(), filler.size()) > 0) {
  }
  while (write(pipeFds[1], "x", 1) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);

  const long sent = testutil::icmpCounter(*ns, "OutEchos");
  std::string drained;
  std::thread reader([&] {
    // Empty the pipe once the first echo request is out: the listing has been refused
    // by then, and two more cycles follow.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (testutil::icmpCounter(*ns, "OutEchos") == sent &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    char buf[4096];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) != 0;) {
      if (n > 0) drained.append(buf, static_cast<size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
  });
  ProcOptions opts;
  opts.stdio[1] = Redirect::To(pipeFds[1]);
  ProcResult r = run({toolPath(), "-host", "127.0.0.1", "-c", "3"}, opts);
  close(pipeFds[1]);
  reader.join();
  close(pipeFds[0]);

  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.errWrites,
            std::vector<std::string>{
                "error: standard output: write: resource temporarily unavailable\n"});
  const std::vector<std::string> lines =
      testutil::splitLines(drained.substr(drained.find_first_not_of('x')));
  ASSERT_GE(lines.size(), 3u) << drained.substr(drained.find_first_not_of('x'));
  ASSERT_LE(lines.size(), 4u) << drained.substr(drained.find_first_not_of('x'));
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_TRUE(isReportLine(lines[i] + "\n", "127.0.0.1")) << lines[i];
  EXPECT_EQ(lines.back(), "finished");
}

TEST(ToolRun, PingsAnAddressAcrossALink) {
  ECHOROUND_REQUIRE_RAW_SOCKETS();
  ECHOROUND_REQUIRE_NETNS();
  std::string why;
  auto link = testutil::NetLink::Create(&why);
  ASSERT_TRUE(link) << why;
  ProcResult r =
      runTool({"ip", "netns", "exec", link->here->name(), toolPath(), "-host", "192.0.2.2", "-c", "2"});
  EXPECT_EQ(r.exitCode, 0);
  expectPinged(r.outWrites, "192.0.2.2", "192.0.2.2", 2);
}

}  // namespace
}  // namespace echoround
