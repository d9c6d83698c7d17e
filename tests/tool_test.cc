// The tool end to end: the real binary, real raw sockets, namespaces made by the test.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/record_capture.h"
#include "tests/testutil.h"

namespace echoround {
namespace {

using testutil::RecordCapture;
using testutil::toolPath;

struct ToolRun {
  int exitCode = -1;  // -1 when it ended by a signal
  int signal = 0;
  std::vector<std::string> out;  // standard output, one entry per write
  std::vector<std::string> err;  // standard error, one entry per write
};

struct RunOptions {
  std::vector<std::string> prefix;  // run through this command, e.g. `ip netns exec NAME`
  std::string cwd;                  // working folder of the child, when set
  int brokenFd = -1;                // 1 or 2: that stream is a pipe with no reader
};

// Runs |argv| (argv[0] is the tool path as the caller types it) with standard output and
// standard error captured write by write.
ToolRun runTool(const std::vector<std::string>& argv, const RunOptions& opts = {}) {
  std::vector<std::string> full = opts.prefix;
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> cargv;
  for (std::string& a : full) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  RecordCapture out, err;
  int broken[2] = {-1, -1};
  if (opts.brokenFd >= 0) {
    EXPECT_EQ(pipe2(broken, O_CLOEXEC), 0);
    close(broken[0]);
  }
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(opts.brokenFd == 1 ? broken[1] : out.writeFd(), 1);
    dup2(opts.brokenFd == 2 ? broken[1] : err.writeFd(), 2);
    signal(SIGPIPE, SIG_DFL);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  if (broken[1] >= 0) close(broken[1]);
  ToolRun r;
  r.out = out.Drain();
  r.err = err.Drain();
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the tool did not end";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

std::vector<std::string> usageWrites(const std::string& program) {
  return {
      "Usage of " + program + ":\n",
      "  -c int\n    \tNumber of times to wait for the  (default 3)\n",
      "  -host string\n    \tHostname to ping (default \"example.com\")\n",
  };
}

// True for a report line of |addr| with a positive round-trip time. Below one second the
// whole part of every unit is at least 1, so a positive time starts with a digit 1 to 9.
bool isReportLine(const std::string& line, const std::string& addr) {
  const std::string head = "IP Addr: " + addr + " receive, RTT: ";
  if (line.rfind(head, 0) != 0 || line.back() != '\n') return false;
  std::string_view rtt(line);
  rtt.remove_prefix(head.size());
  rtt.remove_suffix(1);
  bool unit = false;
  for (std::string_view u : {"ns", "\xc2\xb5s", "ms", "s"}) {
    if (rtt.ends_with(u)) {
      rtt.remove_suffix(u.size());
      unit = true;
      break;
    }
  }
  if (!unit || rtt.empty() || rtt[0] < '1' || rtt[0] > '9') return false;
  const size_t point = rtt.find('.');
  if (point != std::string_view::npos && point + 1 == rtt.size()) return false;
  for (size_t i = 0; i < rtt.size(); ++i) {
    if (i != point && (rtt[i] < '0' || rtt[i] > '9')) return false;
  }
  return true;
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
    ToolRun r = runTool(argv);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.out.empty()) << testing::PrintToString(r.out);
    std::vector<std::string> want;
    if (c.message != nullptr) want.push_back(std::string(c.message) + "\n");
    for (const std::string& w : usageWrites(toolPath())) want.push_back(w);
    EXPECT_EQ(r.err, want);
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
    RunOptions opts;
    opts.cwd = c.cwd;
    ToolRun r = runTool({c.typed, "-help"}, opts);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, usageWrites(c.typed));
  }
}

TEST(ToolRun, EmptyHostStopsWithThePanicLine) {
  ToolRun r = runTool({toolPath(), "-host="});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(r.out.empty()) << testing::PrintToString(r.out);
  EXPECT_EQ(r.err, std::vector<std::string>{"panic: lookup : no such host\n"});
}

TEST(ToolRun, HostWithoutIPv4AddressEndsWithTheAddressErrorAndStatus1) {
  for (const char* count : {"3", "0"}) {
    SCOPED_TRACE(count);
    ToolRun r = runTool({toolPath(), "-host", "::1", "-c", count});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, (std::vector<std::string>{"List of addresses:\n", "\t ::1\n",
                                                "address ::1: no suitable address found\n"}));
    EXPECT_TRUE(r.err.empty()) << testing::PrintToString(r.err);
  }
}

TEST(ToolRun, CountOfZeroOrLessRunsNoCycle) {
  // Any cycle would add a line: a report line with the privilege, an error line without.
  for (const char* count : {"0", "-1", "-0x8000000000000000"}) {
    SCOPED_TRACE(count);
    ToolRun r = runTool({toolPath(), "-host", "127.0.0.1", "-c", count});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out,
              (std::vector<std::string>{"List of addresses:\n", "\t 127.0.0.1\n", "finished\n"}));
    EXPECT_TRUE(r.err.empty()) << testing::PrintToString(r.err);
  }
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
    RunOptions opts;
    opts.brokenFd = c.brokenFd;
    ToolRun r = runTool(argv, opts);
    EXPECT_EQ(r.signal, SIGPIPE);
  }
}

TEST(ToolRun, WithoutTheRawSocketPrivilegeEveryCycleFails) {
  RunOptions opts;
  if (testutil::haveRawSockets()) {
    // Root keeps no CAP_NET_RAW across the exec once it is out of the bounding set.
    opts.prefix = {"setpriv", "--bounding-set=-net_raw", "--inh-caps=-net_raw", "--"};
  }
  ToolRun r = runTool({toolPath(), "-host", "127.0.0.1"}, opts);
  EXPECT_EQ(r.exitCode, 0);
  const std::string kDenied = "listen ip4:icmp : socket: operation not permitted\n";
  EXPECT_EQ(r.out, (std::vector<std::string>{"List of addresses:\n", "\t 127.0.0.1\n", kDenied,
                                             kDenied, kDenied, "finished\n"}));
  EXPECT_TRUE(r.err.empty()) << testing::PrintToString(r.err);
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

  ToolRun run(const std::vector<std::string>& argv) const {
    RunOptions opts;
    opts.prefix = {"ip", "netns", "exec", ns->name()};
    return runTool(argv, opts);
  }

  std::unique_ptr<testutil::NetNS> ns;
};

TEST_F(ToolInNetNS, PingsLoopbackAndReportsEveryReply) {
  ToolRun r = run({toolPath(), "-host", "127.0.0.1", "-c", "2"});
  EXPECT_EQ(r.exitCode, 0);
  expectPinged(r.out, "127.0.0.1", "127.0.0.1", 2);
  EXPECT_TRUE(r.err.empty()) << testing::PrintToString(r.err);
}

TEST_F(ToolInNetNS, ListsLiteralsAsTypedAndPingsTheirIPv4Address) {
  for (const char* literal : {"127.000.000.001", "::ffff:127.0.0.1", "::ffff:7f00:1"}) {
    SCOPED_TRACE(literal);
    ToolRun r = run({toolPath(), "-host", literal, "-c", "1"});
    EXPECT_EQ(r.exitCode, 0);
    expectPinged(r.out, literal, "127.0.0.1", 1);
  }
}

TEST_F(ToolInNetNS, UnspecifiedIPv6AddressPingsTheIPv4UnspecifiedAddress) {
  ToolRun r = run({toolPath(), "-host", "::", "-c", "1"});
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_GE(r.out.size(), 3u) << testing::PrintToString(r.out);
  EXPECT_EQ(r.out[0], "List of addresses:\n");
  EXPECT_EQ(r.out[1], "\t ::\n");
  // The kernel answers 0.0.0.0 from a loopback address, which is not the target; whatever
  // is reported must be for the target itself, and no cycle may fail.
  for (size_t i = 2; i + 1 < r.out.size(); ++i) {
    EXPECT_TRUE(isReportLine(r.out[i], "0.0.0.0")) << r.out[i];
  }
  EXPECT_EQ(r.out.back(), "finished\n");
}

TEST_F(ToolInNetNS, WithoutArgumentsPingsTheDefaultHostThreeTimes) {
  // The default host comes from the namespace's own hosts file; DNS would go to a server
  // inside the namespace, where none listens.
  ns->WriteEtc("hosts", "127.0.0.1 example.com\n");
  ns->WriteEtc("nsswitch.conf", "hosts: files dns\n");
  ns->WriteEtc("resolv.conf", "nameserver 127.0.0.1\n");
  ToolRun r = run({toolPath()});
  EXPECT_EQ(r.exitCode, 0);
  expectPinged(r.out, "127.0.0.1", "127.0.0.1", 3);
  EXPECT_TRUE(r.err.empty()) << testing::PrintToString(r.err);
}

TEST(ToolRun, PingsAnAddressAcrossALink) {
  ECHOROUND_REQUIRE_RAW_SOCKETS();
  ECHOROUND_REQUIRE_NETNS();
  std::string why;
  auto link = testutil::NetLink::Create(&why);
  ASSERT_TRUE(link) << why;
  RunOptions opts;
  opts.prefix = {"ip", "netns", "exec", link->here->name()};
  ToolRun r = runTool({toolPath(), "-host", "192.0.2.2", "-c", "2"}, opts);
  EXPECT_EQ(r.exitCode, 0);
  expectPinged(r.out, "192.0.2.2", "192.0.2.2", 2);
}

}  // namespace
}  // namespace echoround
