// Shared test helpers: running processes, privileges, and network namespaces that a test
// creates for itself and removes again.
#ifndef ECHOROUND_TESTS_TESTUTIL_H_
#define ECHOROUND_TESTS_TESTUTIL_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "echoround/echoround.h"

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
  // Has the namespace's packet filter count, in counter |counter|, the packets that
  // pass hook |hook| ("input", "output", ...) and match any of |matches| (nft
  // expressions such as "icmp type echo-request"). Fails the current test when nft
  // refuses it.
  void CountPackets(const std::string& hook, const std::string& counter,
                    const std::vector<std::string>& matches) const;
  // The packets counted so far by |counter|; -1 when it cannot be read.
  std::int64_t Counted(const std::string& counter) const;
  // Sets the sysctl |name| (e.g. "net.ipv4.ip_forward") to |value| inside the namespace.
  void Sysctl(const std::string& name, const std::string& value) const;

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

// Joins namespaces |a| and |b| by a veth pair named |ifA| (in |a|) and |ifB| (in |b|),
// gives each end its addresses (as "ip addr add" arguments, e.g. "192.0.2.1/24"; IPv6
// ones without duplicate address detection), and waits until both ends carry traffic.
// False, with |why| set, when the pair cannot be made.
bool joinNamespaces(const NetNS& a, const std::string& ifA, const std::vector<std::string>& addrsA,
                    const NetNS& b, const std::string& ifB, const std::vector<std::string>& addrsB,
                    std::string* why);

// Two namespaces joined by a veth pair: |here| with 192.0.2.1/24 and 2001:db8::1/64 on
// |hereIf|, |peer| with 192.0.2.2/24 and 2001:db8::2/64 on |peerIf|. Both have lo up.
struct NetLink {
  std::unique_ptr<NetNS> here;
  std::unique_ptr<NetNS> peer;
  std::string hereIf;
  std::string peerIf;
  static std::unique_ptr<NetLink> Create(std::string* why);
};

// Three namespaces in a row: |here| (192.0.2.1, 2001:db8::1) -- |router| (192.0.2.254,
// 2001:db8::fe | 198.51.100.254, 2001:db8:1::fe) -- |target| (198.51.100.2,
// 2001:db8:1::2), with default routes through the router, which forwards and sends
// every ICMP error it has to, however close together. The link between router and
// target has an MTU of |farMTU| bytes (0: the default).
struct RoutedPath {
  std::unique_ptr<NetNS> here;
  std::unique_ptr<NetNS> router;
  std::unique_ptr<NetNS> target;
  std::string targetIf;  // the target's end of its link
  static std::unique_ptr<RoutedPath> Create(std::string* why, int farMTU = 0);
};

// Runs |body| in a child process made by fork() (for instance one that gives up its
// privileges) and gives what it returned, or a text that says how the child ended
// otherwise. The child is killed after |timeout|.
std::string runInChild(const std::function<std::string()>& body,
                       std::chrono::seconds timeout = std::chrono::seconds(30));

// A target record for Pinger::AddIPAddr.
inline std::shared_ptr<const IPAddress> addr(std::vector<std::uint8_t> ip, std::string zone = "") {
  return std::make_shared<const IPAddress>(IPAddress{std::move(ip), std::move(zone)});
}

// Address bytes of the tests: loopback, and the two ends of a NetLink (here .1 / ::1,
// peer .2 / ::2) with a second network (198.51.100.0/24, 2001:db8:1::/64) behind them.
inline const std::vector<std::uint8_t> kLoop4 = {127, 0, 0, 1};
inline const std::vector<std::uint8_t> kLoop6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
inline const std::vector<std::uint8_t> kHere4 = {192, 0, 2, 1};
inline const std::vector<std::uint8_t> kPeer4 = {192, 0, 2, 2};
inline const std::vector<std::uint8_t> kHere6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                                 0,    0,    0,    0,    0, 0, 0, 1};
inline const std::vector<std::uint8_t> kPeer6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                                 0,    0,    0,    0,    0, 0, 0, 2};
inline const std::vector<std::uint8_t> kBehind4 = {198, 51, 100, 2};
inline const std::vector<std::uint8_t> kBehind6 = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0,
                                                   0,    0,    0,    0,    0, 0, 0, 2};

// Gives up every privilege for good: no supplementary groups, group and user |id| (their
// real, effective and saved ids), and with that every capability. False when a step
// failed.
bool becomeUser(unsigned id);

// An error as "<text> [<kind>, errno <n>]", e.g. "listen ip4:icmp : socket: operation
// not permitted [kPermission, errno 1]"; "none" for none.
std::string errorSummary(const Error& err);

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
