// The system calls behind the raw sockets, reached through one table so that tests can
// make any of them fail the way the kernel would (ENOBUFS, a failing read) where that
// cannot be caused for real.
#ifndef ECHOROUND_PLATFORM_SYSCALLS_H_
#define ECHOROUND_PLATFORM_SYSCALLS_H_

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

namespace echoround::platform {

struct SysCalls {
  int (*socket)(int domain, int type, int protocol);
  int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t len);
  int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* len);
  int (*bind)(int fd, const sockaddr* addr, socklen_t len);
  int (*sendmmsg)(int fd, mmsghdr* msgs, unsigned int n, int flags);
  int (*recvmmsg)(int fd, mmsghdr* msgs, unsigned int n, int flags, timespec* timeout);
  int (*ppoll)(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask);
  int (*close)(int fd);
  int (*eventfd)(unsigned int initval, int flags);
};

// The table in use: the C library's calls unless a test replaced them.
const SysCalls& sys();
// The C library's calls.
const SysCalls& realSysCalls();
// Replaces the table for the whole process and returns the one it replaced. Only for
// tests, and only while no cycle runs.
SysCalls replaceSysCallsForTesting(const SysCalls& calls);

}  // namespace echoround::platform

#endif  // ECHOROUND_PLATFORM_SYSCALLS_H_
