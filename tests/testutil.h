// Shared test helpers: running processes, privileges, and network namespaces that a test
// creates for itself and removes again.
#ifndef ECHOROUND_TESTS_TESTUTIL_H_
#define ECHOROUND_TESTS_TESTUTIL_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace echoround::testutil {

// Outcome of a finished child process.
struct ProcResult {
  int exitCode = -1;  // exit status, or -1 when it ended by a signal or timed out
  int signal = 0;     // the signal that ended it, or 0
  bool timedOut = false;
  bool overMemory = false;  // killed for going over ProcOptions::memoryLimitMiB
  std::chrono::milliseconds took{0};  // from the start until it was reaped
  std::string out;    // everything it wrote to standard output
  std::string err;    // everything it wrote to standard error
  // With ProcOptions::keepWrites: each write(2) to standard output (error) as one entry,
  // and for each output write the time since the start at which it arrived.
  std::vector<std::string> outWrites;
  std::vector<std::string> errWrites;
  std::vector<std::chrono::milliseconds> outTimes;
};

// What a child gets as one of its descriptors 0, 1 and 2 instead of the usual: a pipe
// that carries ProcOptions::input (0), or one whose content lands in ProcResult (1, 2).
struct Redirect {
  enum Kind { kUsual, kClosed, kBrokenPipe, kFd };
  Kind kind = kUsual;
  int fd = -1;  // kFd: a descriptor of the caller, which the child gets a copy of

  static Redirect Closed() { return {kClosed, -1}; }
  // A pipe whose reading end is closed: a write to it raises SIGPIPE.
  static Redirect BrokenPipe() { return {kBrokenPipe, -1}; }
  static Redirect To(int fd) { return {kFd, fd}; }
};

struct ProcOptions {
  std::vector<std::string> env;  // extra "NAME=value" entries on top of this environment
  std::chrono::milliseconds timeout{60000};
  std::string input;             // written to its standard input, which is then closed
  std::string cwd;               // its working folder, when not empty
  Redirect stdio[3];             // descriptors 0, 1 and 2
  // Standard output and error on sockets that keep write boundaries (SOCK_SEQPACKET),
  // so that ProcResult shows every write. A single write must then fit the socket's
  // buffer (about 200 KiB); programs with bigger writes need the usual pipes.
  bool keepWrites = false;
  // When not 0: the child is killed once its resident memory goes over this many MiB
  // (looked at every 10 ms, so it may go somewhat further). Works in every build, also
  // where the sanitizers rule out a limit of the address space.
  long memoryLimitMiB = 0;
};

// Runs argv[0] (searched on PATH) with |argv| and waits for it, killing it after the
// timeout. SIGPIPE has its default action in the child.
ProcResult runProcess(const std::vector<std::string>& argv, const ProcOptions& opts = {});

// A process started in the background; killed and reaped by the destructor.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // Sends SIGTERM (then SIGKILL after |grace|) and reaps it; returns its exit code or -1.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(1));
  // False once it has ended (it is reaped then, and Stop() returns its exit code).
  bool Running();

 private:
  pid_t pid_;
  int exitCode_ = -1;
};

// Starts |argv| in the background with standard output and error sent to |logPath| (or
// /dev/null when empty).
std::unique_ptr<Child> spawnProcess(const std::vector<std::string>& argv,
                                    const std::string& logPath = "",
                                    const std::vector<std::string>& env = {});

// Path of the tool binary of this build.
std::string toolPath();
// Folder of the test sources (tests/).
std::string testDir();

// The number of entries of folder |dir|, e.g. /proc/self/fd (open descriptors) or
// /proc/self/task (threads).
size_t countEntries(const char* dir);

bool isRoot();
// True when this process may open a raw ICMP socket.
bool haveRawSockets();
// True when this process can create network namespaces (root with ip(8)); otherwise
// |why| says why not.
bool haveNetns(std::string* why);

// A name unique to this process and call, at most 15 characters (fits an interface name).
std::string uniqueName(const std::string& prefix);

// A network namespace made for one test. The destructor deletes it together with its
// /etc/netns/NAME folder and every process still running inside it.
class NetNS {
 public:
  // Null, with |why| set, when namespaces are not available here.
  static std::unique_ptr<NetNS> Create(std::string* why);
  ~NetNS();
  NetNS(const NetNS&) = delete;
  NetNS& operator=(const NetNS&) = delete;

  const std::string& name() const { return name_; }

  // Runs |argv| inside the namespace (through `ip netns exec`, which also bind-mounts
  // /etc/netns/NAME/* over /etc).
  ProcResult Exec(const std::vector<std::string>& argv, const ProcOptions& opts = {}) const;
  std::unique_ptr<Child> Spawn(const std::vector<std::string>& argv,
                               const std::string& logPath = "") const;
  // Runs `ip -n NAME <args>`; fails the current test when it fails.
  void Ip(const std::string& args) const;
  // Writes /etc/netns/NAME/|file| (for instance "hosts" or "resolv.conf").
  void WriteEtc(const std::string& file, const std::string& content) const;

 private:
  explicit NetNS(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// The ICMP counter |counter| (InMsgs, OutEchos, InEchoReps, ...) of namespace |ns|, from
// its /proc/net/snmp; fails the current test when there is none.
long icmpCounter(const NetNS& ns, const std::string& counter);

// Moves the calling thread into the network namespace |ns| for its scope (sockets opened
// meanwhile belong to that namespace and stay there), and back again at its end.
class InNetNS {
 public:
  explicit InNetNS(const NetNS& ns);
  ~InNetNS();
  InNetNS(const InNetNS&) = delete;
  InNetNS& operator=(const InNetNS&) = delete;
  bool ok() const { return ok_; }

 private:
  int saved_ = -1;
  bool ok_ = false;
};

// Moves the calling thread into a fresh namespace of its own for its scope, where one can
// be made: loopback pings there see no replies to other processes' pings (tests run in
// parallel, and a raw socket sees every echo reply of its namespace). Without namespaces
// the thread stays where it is.
class OwnLoopback {
 public:
  OwnLoopback();
  ~OwnLoopback();
  OwnLoopback(const OwnLoopback&) = delete;
  OwnLoopback& operator=(const OwnLoopback&) = delete;

 private:
  std::unique_ptr<NetNS> ns_;
  std::unique_ptr<InNetNS> in_;
};

// Two namespaces joined by a veth pair: |here| with 192.0.2.1/24 and 2001:db8::1/64 on
// |hereIf|, |peer| with 192.0.2.2/24 and 2001:db8::2/64 on |peerIf|. Both have lo up.
struct NetLink {
  std::unique_ptr<NetNS> here;
  std::unique_ptr<NetNS> peer;
  std::string hereIf;
  std::string peerIf;
  static std::unique_ptr<NetLink> Create(std::string* why);
};

// Splits |text| into lines (without their line feeds); a last line without a line feed
// counts too.
std::vector<std::string> splitLines(const std::string& text);

// The whole content of the file at |path|; empty when it cannot be read.
std::string readFile(const std::string& path);

// The value in nanoseconds of a duration text of the tool below one minute: "0s", or a
// whole number without leading zeros, then a point and fraction digits without trailing
// zeros (only when the fraction is not 0), then the unit: "ns" (no fraction), "µs" with
// the micro sign (up to 3 fraction digits), "ms" (6) or "s" (9); the whole number is
// below 1000, or below 60 for "s". Nothing for any other text.
std::optional<std::int64_t> durationNanos(std::string_view text);

// A report line of the tool, "IP Addr: <address> receive, RTT: <duration>", taken apart.
struct ReportLine {
  std::string addr;
  std::string rtt;            // the duration text
  std::int64_t rttNanos = 0;  // its value
};

// |write| (one write of the tool, line feed included) as a report line; nothing when it
// is none, or its duration text is not one that durationNanos reads.
std::optional<ReportLine> parseReportLine(std::string_view write);

}  // namespace echoround::testutil

// Skips the current test when raw ICMP sockets cannot be opened here.
#define ECHOROUND_REQUIRE_RAW_SOCKETS()                                              \
  do {                                                                               \
    if (!::echoround::testutil::haveRawSockets())                                    \
      GTEST_SKIP() << "needs root or CAP_NET_RAW to open raw ICMP sockets";          \
  } while (0)

// Skips the current test when network namespaces cannot be made here.
#define ECHOROUND_REQUIRE_NETNS()                                                    \
  do {                                                                               \
    std::string why_;                                                                \
    if (!::echoround::testutil::haveNetns(&why_)) GTEST_SKIP() << why_;              \
  } while (0)

#endif  // ECHOROUND_TESTS_TESTUTIL_H_
