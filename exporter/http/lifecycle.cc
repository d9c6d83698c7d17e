// The lifecycle requests (reload, quit) handed to the main thread as signals.
#include "exporter/http/lifecycle.h"

#include <signal.h>
#include <unistd.h>

namespace echoround::exporter {

bool Lifecycle::Reload(std::chrono::milliseconds timeout, std::string* err) {
  std::uint64_t want = 0;
  {
    // A reload that has started already may have read the file before this request:
    // wait for the next one, which the signal below starts.
    MutexLock lock(&mu_);
    want = started_ + 1;
  }
  ::kill(::getpid(), SIGHUP);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(&mu_);
  while (finished_ < want && !stopping_) {
    if (!done_.WaitUntil(&mu_, deadline) && finished_ < want && !stopping_) {
      *err = "the reload did not finish in time";
      return false;
    }
  }
  if (finished_ < want) {
    *err = "the exporter is stopping";
    return false;
  }
  // A later reload may have finished meanwhile; its outcome is the running state too.
  if (!lastOk_) *err = lastErr_;
  return lastOk_;
}

void Lifecycle::Quit() { ::kill(::getpid(), SIGTERM); }

void Lifecycle::ReloadStarting() {
  MutexLock lock(&mu_);
  ++started_;
}

void Lifecycle::ReloadDone(bool ok, const std::string& err) {
  {
    MutexLock lock(&mu_);
    ++finished_;
    lastOk_ = ok;
    lastErr_ = err;
  }
  done_.SignalAll();
}

void Lifecycle::Stopping() {
  {
    MutexLock lock(&mu_);
    stopping_ = true;
  }
  done_.SignalAll();
}

}  // namespace echoround::exporter
