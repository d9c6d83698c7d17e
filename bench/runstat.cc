// Runs one program and writes what it cost: wall time, user and system CPU time and peak
// RSS, taken from wait4(2) of the child. The comparison script measures every program
// (echoround, ping, fping) through it.
//
//   runstat [-netns PATH] [-user UID:GID] [-o FILE] -- PROGRAM [ARGS...]
//
// -netns enters the network namespace at PATH (e.g. /run/netns/NAME) before the exec,
// -user drops to that user and group with no supplementary groups and a bounding set of
// CAP_NET_RAW only, so the program holds at most that capability (from its file
// capabilities). Doing both here, rather than through nsenter(1) or setpriv(1), keeps
// their memory out of the peak RSS: a process's peak RSS covers the images it exec'ed
// from, and the forked copy of this small program is the floor of every figure.
//
// The figures go to FILE (default standard error) as one JSON object on one line; the
// exit status is the program's, or 128 + the signal that ended it.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

double msOf(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
}

double monoMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "runstat: %s: %s\n", what, std::strerror(errno));
  _exit(127);
}

// In the child: enter the namespace, drop privileges, exec. Never returns.
[[noreturn]] void startChild(const std::string& netns, bool dropUser, uid_t uid, gid_t gid,
                             char** argv) {
  if (!netns.empty()) {
    const int fd = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open netns");
    if (setns(fd, CLONE_NEWNET) != 0) die("setns");
    close(fd);
  }
  if (dropUser) {
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
      if (cap != CAP_NET_RAW && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
        die("drop bounding set");
      }
    }
    if (setgroups(0, nullptr) != 0) die("setgroups");
    if (setresgid(gid, gid, gid) != 0) die("setresgid");
    if (setresuid(uid, uid, uid) != 0) die("setresuid");
  }
  execvp(argv[0], argv);
  die(argv[0]);
}

}  // namespace

int main(int argc, char** argv) {
  std::string netns, out;
  bool dropUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) break;
    const char* value = argv[++i];
    if (flag == "-netns") {
      netns = value;
    } else if (flag == "-o") {
      out = value;
    } else if (flag == "-user") {
      unsigned long u = 0, g = 0;
      if (std::sscanf(value, "%lu:%lu", &u, &g) != 2) break;
      uid = static_cast<uid_t>(u);
      gid = static_cast<gid_t>(g);
      dropUser = true;
    } else {
      break;
    }
  }
  if (i >= argc || std::strcmp(argv[i - 1], "--") != 0) {
    std::fprintf(stderr, "usage: runstat [-netns PATH] [-user UID:GID] [-o FILE] -- PROGRAM [ARGS...]\n");
    return 2;
  }

  const double start = monoMs();
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) startChild(netns, dropUser, uid, gid, argv + i);

  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) die("wait4");
  }
  const double wall = monoMs() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  char line[256];
  const int n = std::snprintf(line, sizeof line,
                              "{\"status\": %d, \"wall_ms\": %.3f, \"user_ms\": %.3f, "
                              "\"sys_ms\": %.3f, \"cpu_ms\": %.3f, \"peak_rss_kib\": %ld}\n",
                              code, wall, msOf(ru.ru_utime), msOf(ru.ru_stime),
                              msOf(ru.ru_utime) + msOf(ru.ru_stime), ru.ru_maxrss);
  const int fd = out.empty() ? 2 : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("open output");
  if (write(fd, line, static_cast<size_t>(n)) != n) die("write");
  if (fd != 2) close(fd);
  return code;
}
