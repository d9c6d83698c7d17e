/*
 * Keeps one process-wide table of system calls, which sys() hands out by reference.
 */
#include "echoround/platform/syscalls.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace echoround::platform {
namespace {

// Filled by position, so the order must match the fields of SysCalls.
const SysCalls kReal = {
    ::socket,   ::setsockopt, ::getsockopt, ::bind,    ::sendmmsg,
    ::recvmmsg, ::ppoll,      ::close,      ::eventfd,
};

SysCalls current = kReal;

}  // namespace

const SysCalls& sys() { return current; }
const SysCalls& realSysCalls() { return kReal; }

// Takes no lock; pass the returned table back in to restore it.
SysCalls replaceSysCallsForTesting(const SysCalls& calls) {
  SysCalls old = current;
  current = calls;
  return old;
}

}  // namespace echoround::platform
