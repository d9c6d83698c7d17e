#include "exporter/lifecycle.h"

#include <signal.h>
#include <unistd.h>

namespace echoround::exporter {

bool Lifecycle::Reload(std::chrono::milliseconds timeout, std::string* err) {
  std::unique_lock<std::mutex> lock(mu_);
  // A reload that has started already may have read the file before this request: wait
  // for the next one, which the signal below starts.
  const std::uint64_t want = started_ + 1;
  lock.unlock();
  ::kill(::getpid(), SIGHUP);
  lock.lock();
  if (!done_.wait_for(lock, timeout, [&] { return finished_ >= want || stopping_; })) {
    *err = "the reload did not finish in time";
    return false;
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
  std::lock_guard<std::mutex> lock(mu_);
  ++started_;
}

void Lifecycle::ReloadDone(bool ok, const std::string& err) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++finished_;
    lastOk_ = ok;
    lastErr_ = err;
  }
  done_.notify_all();
}

void Lifecycle::Stopping() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  done_.notify_all();
}

}  // namespace echoround::exporter
