#include "tests/testutil.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

extern char** environ;

namespace echoround::testutil {
namespace {

// Builds the environment of a child: ours, with |extra| entries replacing same names.
std::vector<std::string> childEnv(const std::vector<std::string>& extra) {
  // Keyed by name, so the later entry wins: with PATH=/bin inherited and PATH=/x in |extra|, the
  // child sees only PATH=/x.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    vars[entry.substr(0, entry.find('='))] = entry;
  }
  for (const auto& entry : extra) vars[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> out;
  for (auto& [name, entry] : vars) out.push_back(entry);
  return out;
}

// Builds the null-terminated array that execvpe expects. The pointers lead into the strings of
// |v|, which must therefore outlive the result and stay unchanged.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Repeats the wait when a signal interrupts it, so that the child does not stay behind as a
// zombie.
void waitReap(pid_t pid, int* status) {
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

void fillResult(int status, ProcResult* r) {
  if (WIFEXITED(status)) {
    r->exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r->signal = WTERMSIG(status);
  }
}

// Names of our namespaces: "ert" + pid + "-" + counter, so that leftovers of a crashed
// run can be told by their dead pid.
constexpr const char* kPrefix = "ert";

void sweepStaleNamespaces() {
  static std::once_flag once;
  std::call_once(once, [] {
    ProcResult list = runProcess({"ip", "netns", "list"});
    for (const auto& line : splitLines(list.out)) {
      std::string name = line.substr(0, line.find(' '));
      if (name.rfind(kPrefix, 0) != 0) continue;
      size_t dash = name.find('-');
      if (dash == std::string::npos) continue;
      // "ert4711-ns0" yields 4711. The 3 is the length of kPrefix and must change with it. Text
      // that is not a number gives 0, which the next line skips.
      pid_t pid = static_cast<pid_t>(std::atoi(name.substr(3, dash - 3).c_str()));
      // Signal 0 only probes for the process. ESRCH alone proves that the owner is gone; EPERM,
      // for example, means it lives under another user.
      if (pid <= 0 || kill(pid, 0) == 0 || errno != ESRCH) continue;
      runProcess({"ip", "netns", "pids", name});
      runProcess({"ip", "netns", "del", name});
      std::error_code ec;
      std::filesystem::remove_all("/etc/netns/" + name, ec);
    }
  });
}

}  // namespace

namespace {

// The parent's end and the child's end of one standard descriptor of a child.
struct Channel {
  int parentFd = -1;  // written (0) or read (1, 2) by runProcess; -1 when none
  int childFd = -1;   // what the child gets; -1 leaves the descriptor closed
  // False for a descriptor that belongs to the caller, which runProcess must leave open.
  bool ownChildFd = true;
};

void closeFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Makes the channel for descriptor |n| of a child as |opts| asks. False when a pipe or
// socket cannot be made.
bool makeChannel(int n, const ProcOptions& opts, Channel* c) {
  const Redirect& r = opts.stdio[n];
  int fds[2];
  switch (r.kind) {
    // Both ends stay -1, which tells the forked child to close this descriptor.
    case Redirect::kClosed:
      return true;
    case Redirect::kFd:
      c->childFd = r.fd;
      c->ownChildFd = false;
      return true;
    case Redirect::kBrokenPipe:
      // For standard input the write end is closed, so the child reads end of file at once. For 1
      // and 2 the read end is closed, so the child's writes raise SIGPIPE or fail with EPIPE.
      if (pipe2(fds, O_CLOEXEC) != 0) return false;
      close(fds[n == 0 ? 1 : 0]);
      c->childFd = fds[n == 0 ? 0 : 1];
      return true;
    case Redirect::kUsual:
      break;
  }
  // A pipe would merge neighbouring writes into one read; a SOCK_SEQPACKET pair returns each write
  // as its own record.
  const bool records = n > 0 && opts.keepWrites;
  if (records ? socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0
              : pipe2(fds, O_CLOEXEC) != 0)
    return false;
  // fds[0] reads, fds[1] writes; a socket pair goes both ways.
  c->parentFd = n == 0 ? fds[1] : fds[0];
  c->childFd = n == 0 ? fds[0] : fds[1];
  return true;
}

// The resident memory of process |pid| in KiB, or -1 when it cannot be read.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  // Lies below every limit, so a process that has already gone never counts as over its memory
  // limit.
  return -1;
}

}  // namespace

// Sets up the channels, forks, feeds the input, collects output and reaps the child. A stream ends
// only when every holder of its write end has closed it, so a descendant that keeps the output
// open prolongs the call, up to the timeout.
ProcResult runProcess(const std::vector<std::string>& argv, const ProcOptions& opts) {
  ProcResult r;
  Channel ch[3];
  for (int n = 0; n < 3; ++n) {
    if (!makeChannel(n, opts, &ch[n])) {
      // Channels not reached yet still hold -1, so the loop can run over all three.
      for (Channel& c : ch) {
        closeFd(&c.parentFd);
        if (c.ownChildFd) closeFd(&c.childFd);
      }
      r.err = "cannot make the channels of the child";
      return r;
    }
  }
  // Copies and pointer arrays are made before the fork, because the child of a multithreaded
  // process should not allocate: another thread may have held the allocator's lock.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = childEnv(opts.env);
  std::vector<char*> cargs = cStrings(args);
  std::vector<char*> cenv = cStrings(env);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // Every descriptor is moved above 2 first, so that putting one in place never
    // overwrites another that is still to be placed.
    int moved[3];
    // The copies carry close-on-exec and vanish at exec, whereas dup2 clears that flag on
    // descriptors 0 to 2.
    for (int n = 0; n < 3; ++n)
      moved[n] = ch[n].childFd < 0 ? -1 : fcntl(ch[n].childFd, F_DUPFD_CLOEXEC, 3);
    for (int n = 0; n < 3; ++n) {
      if (moved[n] < 0) {
        close(n);
      } else if (dup2(moved[n], n) < 0) {
        _exit(126);
      }
    }
    // An ignored SIGPIPE would survive exec and change how the command reacts to a broken pipe.
    signal(SIGPIPE, SIG_DFL);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    // Returns only on failure. As in a shell, 127 then means that the command could not be
    // started; 126 marks a failure in the setup before it.
    execvpe(cargs[0], cargs.data(), cenv.data());
    _exit(127);
  }
  // While the parent held a copy of the write ends, it would never see the end of the child's
  // output.
  for (Channel& c : ch)
    if (c.ownChildFd) closeFd(&c.childFd);
  if (pid < 0) {
    for (Channel& c : ch) closeFd(&c.parentFd);
    r.err = "fork failed";
    return r;
  }
  // Standard input is small in every test: write it whole, then close.
  if (ch[0].parentFd >= 0 && !opts.input.empty()) {
    ssize_t ignored = write(ch[0].parentFd, opts.input.data(), opts.input.size());
    (void)ignored;
  }
  // Without this a child that reads its input to the end would wait forever.
  closeFd(&ch[0].parentFd);

  const auto deadline = start + opts.timeout;
  // poll skips entries with a negative descriptor, so a stream that is not captured or has ended
  // can stay in the array as -1.
  pollfd fds[2] = {{ch[1].parentFd, POLLIN, 0}, {ch[2].parentFd, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  std::vector<std::string>* writes[2] = {&r.outWrites, &r.errWrites};
  int open = (fds[0].fd >= 0 ? 1 : 0) + (fds[1].fd >= 0 ? 1 : 0);
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // The short wait repeats the check at least every 10 ms or so, even when the child prints
    // nothing. After the kill the loop goes on, so output already written is still collected.
    if (opts.memoryLimitMiB > 0) {
      if (residentKiB(pid) > opts.memoryLimitMiB * 1024) {
        r.overMemory = true;
        kill(pid, SIGKILL);
      }
      left = std::min(left, std::chrono::milliseconds(10));
    }
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      // Big enough for any record of a socket pair, which a smaller read would cut.
      static thread_local char buf[1 << 16];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
        // One read is one record here, so each entry matches one write of the child. outTimes runs
        // parallel to outWrites and counts from just before the fork.
        if (opts.keepWrites) {
          writes[i]->emplace_back(buf, static_cast<size_t>(got));
          if (i == 0)
            r.outTimes.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start));
        }
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Streams are still open here when the loop ended by timeout or by a failed poll.
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitReap(pid, &status);
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  fillResult(status, &r);
  // The child may have exited by itself just before the kill; -1 keeps such a run from looking
  // like a normal exit.
  if (r.timedOut) r.exitCode = -1;
  return r;
}

Child::~Child() { Stop(); }

// Checks without blocking. Once the child is reaped its pid may be reused, so pid_ is cleared and
// the exit code kept for a later Stop. Death by a signal counts as -1.
bool Child::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  pid_ = -1;
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

// Asks with SIGTERM, looks every 10 ms for |grace| whether the child has gone, then kills it. A
// child that had to be killed yields -1.
int Child::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return exitCode_;
  int status = 0;
  kill(pid_, SIGTERM);
  for (auto end = std::chrono::steady_clock::now() + grace;
       std::chrono::steady_clock::now() < end;) {
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  waitReap(pid_, &status);
  pid_ = -1;
  return -1;
}

std::unique_ptr<Child> spawnProcess(const std::vector<std::string>& argv,
                                    const std::string& logPath,
                                    const std::vector<std::string>& env) {
  std::vector<std::string> args = argv;
  std::vector<std::string> cenvStrings = childEnv(env);
  std::vector<char*> cargs = cStrings(args);
  std::vector<char*> cenv = cStrings(cenvStrings);
  pid_t pid = fork();
  if (pid == 0) {
    // Standard output and error share this one open file and so one offset, which makes their text
    // interleave instead of overwriting each other. An earlier log at the same path is truncated.
    int fd = open(logPath.empty() ? "/dev/null" : logPath.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execvpe(cargs[0], cargs.data(), cenv.data());
    _exit(127);
  }
  return std::make_unique<Child>(pid);
}

std::string toolPath() { return ECHOROUND_BIN; }
std::string testDir() { return ECHOROUND_TEST_DIR; }

// For /proc/self/fd the count includes the descriptor that the iterator itself holds. That adds
// the same amount to every call, so differences between two counts stay right.
size_t countEntries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

bool isRoot() { return geteuid() == 0; }

// Opens a raw socket instead of checking for root, since on Linux the CAP_NET_RAW capability
// decides.
bool haveRawSockets() {
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool haveNetns(std::string* why) {
  // -1 means not tried yet. The reason is cached with the answer, so later callers get the same
  // text without another attempt.
  static int cached = -1;
  static std::string cachedWhy;
  if (cached < 0) {
    if (!isRoot()) {
      cached = 0;
      cachedWhy = "needs root to create network namespaces";
    } else if (runProcess({"ip", "-V"}).exitCode != 0) {
      cached = 0;
      cachedWhy = "needs ip(8) from iproute2 to create network namespaces";
    } else {
      // Being root is not enough, for instance in a container with reduced capabilities, so one
      // namespace is created and deleted as a trial.
      std::string name = uniqueName("probe");
      ProcResult add = runProcess({"ip", "netns", "add", name});
      cached = add.exitCode == 0 ? 1 : 0;
      if (cached == 1) {
        runProcess({"ip", "netns", "del", name});
      } else {
        cachedWhy = "cannot create a network namespace here: " + add.err;
      }
    }
  }
  if (why != nullptr) *why = cachedWhy;
  return cached == 1;
}

std::string uniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // "ert" + pid (up to 7 digits) + "-" + counter; the prefix is kept short enough to
  // leave the whole within 15 characters.
  std::string name = std::string(kPrefix) + std::to_string(getpid()) + "-" +
                     prefix.substr(0, 2) + std::to_string(counter++);
  // Linux interface names hold at most 15 characters, and NetLink uses these names for its
  // interfaces. Pid 4711 with prefix "probe" and counter 0 gives "ert4711-pr0".
  return name.substr(0, 15);
}

std::unique_ptr<NetNS> NetNS::Create(std::string* why) {
  if (!haveNetns(why)) return nullptr;
  sweepStaleNamespaces();
  std::string name = uniqueName("ns");
  ProcResult add = runProcess({"ip", "netns", "add", name});
  if (add.exitCode != 0) {
    if (why != nullptr) *why = "ip netns add failed: " + add.err;
    return nullptr;
  }
  // From here on the object owns the namespace, and its destructor deletes it.
  std::unique_ptr<NetNS> ns(new NetNS(name));
  ns->Ip("link set lo up");
  // Addresses are usable at once: no duplicate address detection on new interfaces.
  ns->Exec({"sh", "-c",
            "echo 0 > /proc/sys/net/ipv6/conf/all/accept_dad && "
            "echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad"});
  return ns;
}

NetNS::~NetNS() {
  // Kill whatever still runs inside, then remove the namespace and its /etc files.
  ProcResult pids = runProcess({"ip", "netns", "pids", name_});
  // A running process keeps its namespace alive even after the name is deleted, so the processes
  // have to go first.
  for (const auto& line : splitLines(pids.out)) {
    pid_t pid = static_cast<pid_t>(std::atoi(line.c_str()));
    if (pid > 0) kill(pid, SIGKILL);
  }
  runProcess({"ip", "netns", "del", name_});
  std::error_code ec;
  std::filesystem::remove_all("/etc/netns/" + name_, ec);
}

ProcResult NetNS::Exec(const std::vector<std::string>& argv, const ProcOptions& opts) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return runProcess(full, opts);
}

std::unique_ptr<Child> NetNS::Spawn(const std::vector<std::string>& argv,
                                    const std::string& logPath) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return spawnProcess(full, logPath);
}

// Splits |args| at white space, so an argument cannot contain a space and quotes have no effect. A
// failing command fails the test but does not stop it.
void NetNS::Ip(const std::string& args) const {
  std::vector<std::string> argv = {"ip", "-n", name_};
  std::istringstream in(args);
  for (std::string word; in >> word;) argv.push_back(word);
  ProcResult r = runProcess(argv);
  EXPECT_EQ(r.exitCode, 0) << "ip -n " << name_ << " " << args << ": " << r.err;
}

// "ip netns exec" mounts the files in this directory over their namesakes in /etc, so a file must
// be written before the Exec or Spawn that should see it.
void NetNS::WriteEtc(const std::string& file, const std::string& content) const {
  std::filesystem::path dir = "/etc/netns/" + name_;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / file, std::ios::binary | std::ios::trunc);
  out << content;
  EXPECT_TRUE(out.good()) << "cannot write " << (dir / file);
}

long icmpCounter(const NetNS& ns, const std::string& counter) {
  const std::vector<std::string> lines = splitLines(ns.Exec({"cat", "/proc/net/snmp"}).out);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    // The file gives a line of names followed by a line of values, both with the same tag. The
    // space in the tag keeps out the "IcmpMsg:" lines.
    if (lines[i].rfind("Icmp: ", 0) != 0 || lines[i + 1].rfind("Icmp: ", 0) != 0) continue;
    std::istringstream names(lines[i]), values(lines[i + 1]);
    // Walks both lines in step: "Icmp: InMsgs InErrors" over "Icmp: 7 0" gives 7 for InMsgs.
    for (std::string name, value; names >> name && values >> value;)
      if (name == counter) return std::atol(value.c_str());
  }
  ADD_FAILURE() << "no ICMP counters for " << ns.name();
  return 0;
}

// setns moves only the calling thread, so the object must be destroyed on the thread that made it.
// Threads started from it meanwhile begin in the new namespace.
InNetNS::InNetNS(const NetNS& ns) {
  // The namespace belongs to the thread; /proc/self would show that of the main thread.
  saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = saved_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
  EXPECT_TRUE(ok_) << "cannot enter namespace " << ns.name() << ": " << std::strerror(errno);
  if (target >= 0) close(target);
}

InNetNS::~InNetNS() {
  if (saved_ < 0) return;
  if (ok_) {
    EXPECT_EQ(setns(saved_, CLONE_NEWNET), 0) << std::strerror(errno);
  }
  close(saved_);
}

// When no namespace can be made, both members stay empty and the test runs on the shared loopback.
OwnLoopback::OwnLoopback() {
  std::string why;
  if (!haveNetns(&why)) return;
  ns_ = NetNS::Create(&why);
  if (ns_) in_ = std::make_unique<InNetNS>(*ns_);
}

// The thread must be back in its old namespace before ns_ deletes the one it was in.
OwnLoopback::~OwnLoopback() { in_.reset(); }

void NetNS::CountPackets(const std::string& hook, const std::string& counter,
                         const std::vector<std::string>& matches) const {
  std::string script = "add table inet t\nadd counter inet t " + counter + "\nadd chain inet t " +
                       hook + " { type filter hook " + hook + " priority 0; }\n";
  for (const std::string& m : matches) {
    script += "add rule inet t " + hook + " " + m + " counter name " + counter + "\n";
  }
  ProcOptions opts;
  opts.input = script;
  ProcResult r = Exec({"nft", "-f", "-"}, opts);
  EXPECT_EQ(r.exitCode, 0) << "nft in " << name_ << ": " << r.err << "\n" << script;
}

std::int64_t NetNS::Counted(const std::string& counter) const {
  ProcResult r = Exec({"nft", "list", "counter", "inet", "t", counter});
  const std::size_t at = r.out.find("packets ");
  if (r.exitCode != 0 || at == std::string::npos) return -1;
  return std::atoll(r.out.c_str() + at + 8);
}

void NetNS::Sysctl(const std::string& name, const std::string& value) const {
  ProcResult r = Exec({"sysctl", "-q", "-w", name + "=" + value});
  EXPECT_EQ(r.exitCode, 0) << "sysctl " << name << " in " << name_ << ": " << r.err;
}

bool joinNamespaces(const NetNS& a, const std::string& ifA, const std::vector<std::string>& addrsA,
                    const NetNS& b, const std::string& ifB, const std::vector<std::string>& addrsB,
                    std::string* why) {
  ProcResult add = runProcess({"ip", "link", "add", ifA, "netns", a.name(), "type", "veth",
                               "peer", "name", ifB, "netns", b.name()});
  if (add.exitCode != 0) {
    if (why != nullptr) *why = "cannot create a veth pair: " + add.err;
    return false;
  }
  for (const auto& [ns, ifname, addrs] :
       {std::tie(a, ifA, addrsA), std::tie(b, ifB, addrsB)}) {
    for (const std::string& cidr : addrs) {
      ns.Ip("addr add " + cidr + " dev " + ifname +
            (cidr.find(':') != std::string::npos ? " nodad" : ""));
    }
    ns.Ip("link set " + ifname + " up");
  }
  // Both ends carry traffic only once the kernel has the link up; a request sent before
  // would wait a second for neighbour discovery to retry.
  for (int i = 0; i < 300; ++i) {
    const bool up =
        a.Exec({"ip", "link", "show", "dev", ifA}).out.find("state UP") != std::string::npos &&
        b.Exec({"ip", "link", "show", "dev", ifB}).out.find("state UP") != std::string::npos;
    if (up) break;
    usleep(10000);
  }
  return true;
}

std::unique_ptr<NetLink> NetLink::Create(std::string* why) {
  auto link = std::make_unique<NetLink>();
  link->here = NetNS::Create(why);
  if (!link->here) return nullptr;
  link->peer = NetNS::Create(why);
  if (!link->peer) return nullptr;
  link->hereIf = uniqueName("va");
  link->peerIf = uniqueName("vb");
  if (!joinNamespaces(*link->here, link->hereIf, {"192.0.2.1/24", "2001:db8::1/64"},
                      *link->peer, link->peerIf, {"192.0.2.2/24", "2001:db8::2/64"}, why)) {
    return nullptr;
  }
  return link;
}

std::unique_ptr<RoutedPath> RoutedPath::Create(std::string* why, int farMTU) {
  auto path = std::make_unique<RoutedPath>();
  for (auto* ns : {&path->here, &path->router, &path->target}) {
    *ns = NetNS::Create(why);
    if (!*ns) return nullptr;
  }
  const std::string routerFar = uniqueName("rb");
  const std::string& targetIf = path->targetIf = uniqueName("t");
  if (!joinNamespaces(*path->here, uniqueName("h"), {"192.0.2.1/24", "2001:db8::1/64"},
                      *path->router, uniqueName("ra"), {"192.0.2.254/24", "2001:db8::fe/64"},
                      why) ||
      !joinNamespaces(*path->router, routerFar, {"198.51.100.254/24", "2001:db8:1::fe/64"},
                      *path->target, targetIf, {"198.51.100.2/24", "2001:db8:1::2/64"}, why)) {
    return nullptr;
  }
  if (farMTU != 0) {
    path->router->Ip("link set " + routerFar + " mtu " + std::to_string(farMTU));
    path->target->Ip("link set " + targetIf + " mtu " + std::to_string(farMTU));
  }
  path->router->Sysctl("net.ipv4.ip_forward", "1");
  path->router->Sysctl("net.ipv6.conf.all.forwarding", "1");
  path->router->Sysctl("net.ipv4.icmp_ratelimit", "0");
  path->router->Sysctl("net.ipv6.icmp.ratelimit", "0");
  path->here->Ip("route add default via 192.0.2.254");
  path->here->Ip("-6 route add default via 2001:db8::fe");
  path->target->Ip("route add default via 198.51.100.254");
  path->target->Ip("-6 route add default via 2001:db8:1::fe");
  return path;
}

std::string runInChild(const std::function<std::string()>& body, std::chrono::seconds timeout) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return "fork failed";
  }
  if (pid == 0) {
    close(fds[0]);
    alarm(static_cast<unsigned>(timeout.count()));
    const std::string out = body();
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitReap(pid, &status);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    got += "[child ended with status " + std::to_string(status) + "]";
  }
  return got;
}

bool becomeUser(unsigned id) {
  return setgroups(0, nullptr) == 0 && setresgid(id, id, id) == 0 && setresuid(id, id, id) == 0;
}

std::string errorSummary(const Error& err) {
  if (!err) return "none";
  static const char* const kNames[] = {"kNone",   "kPermission",      "kSocket",
                                       "kRead",   "kInvalidArgument", "kEncode",
                                       "kTooBig"};
  return err.Text() + " [" + kNames[static_cast<int>(err.Kind())] + ", errno " +
         std::to_string(err.Errno()) + "]";
}

// A final line feed adds no empty line: "a\nb" and "a\nb\n" both give two lines. Empty lines in
// between are kept, and empty text gives none.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// A file that cannot be opened reads as empty text.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Accepts only the one exact spelling of a time from zero to just under a minute, without a sign;
// anything else gives nullopt.
std::optional<std::int64_t> durationNanos(std::string_view text) {
  if (text == "0s") return 0;
  const struct {
    std::string_view name;
    std::int64_t nanos;
    size_t fractionDigits;
    std::int64_t wholeBelow;
  } kUnits[] = {
      {"ns", 1, 0, 1000},
      {"\xc2\xb5s", 1000, 3, 1000},
      {"ms", 1000000, 6, 1000},
      {"s", 1000000000, 9, 60},
  };
  // "s" ends every other unit name too, so it has to come last in the table.
  for (const auto& u : kUnits) {
    if (!text.ends_with(u.name)) continue;
    std::string_view number = text.substr(0, text.size() - u.name.size());
    const size_t point = number.find('.');
    const std::string_view whole = number.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
    const auto allDigits = [](std::string_view s) {
      return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // Every unit's whole part of a non-zero time is at least 1: "500µs", not "0.5ms".
    if (!allDigits(whole) || whole.size() > 3 || whole[0] == '0') return std::nullopt;
    // "1.50ms" and "1.ms" are refused, as are more digits than whole nanoseconds allow, such as
    // "1.0001µs".
    if (point != std::string_view::npos &&
        (!allDigits(fraction) || fraction.size() > u.fractionDigits || fraction.back() == '0')) {
      return std::nullopt;
    }
    const std::int64_t w = std::stoll(std::string(whole));
    // Only seconds can fail here: "60s" should read "1m0s", while three digits of the other units
    // stay below 1000.
    if (w >= u.wholeBelow) return std::nullopt;
    std::int64_t f = 0;
    std::int64_t scale = u.nanos;
    for (char c : fraction) {
      // For "12.5ms" scale drops from 1000000 to 100000, f becomes 500000 and the result is
      // 12500000.
      scale /= 10;
      f += (c - '0') * scale;
    }
    return w * u.nanos + f;
  }
  return std::nullopt;
}

// Takes one whole write, which must be exactly one line with its line feed. Two lines in one write
// are refused, because the rest after the first separator is then no valid duration.
std::optional<ReportLine> parseReportLine(std::string_view write) {
  constexpr std::string_view kHead = "IP Addr: ";
  constexpr std::string_view kMiddle = " receive, RTT: ";
  if (!write.starts_with(kHead) || !write.ends_with("\n")) return std::nullopt;
  write.remove_prefix(kHead.size());
  write.remove_suffix(1);
  const size_t middle = write.find(kMiddle);
  if (middle == std::string_view::npos || middle == 0) return std::nullopt;
  ReportLine line;
  line.addr = std::string(write.substr(0, middle));
  line.rtt = std::string(write.substr(middle + kMiddle.size()));
  const std::optional<std::int64_t> nanos = durationNanos(line.rtt);
  if (!nanos) return std::nullopt;
  line.rttNanos = *nanos;
  return line;
}

}  // namespace echoround::testutil
