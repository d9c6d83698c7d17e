// Reload and quit asked for over HTTP (POST /-/reload, POST /-/quit), carried out by the
// main thread as it carries out SIGHUP and SIGTERM: a request raises the signal, and a
// reload request waits for the reload that starts after it.
#ifndef ECHOROUND_EXPORTER_LIFECYCLE_H_
#define ECHOROUND_EXPORTER_LIFECYCLE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace echoround::exporter {

class Lifecycle {
 public:
  // Raises SIGHUP and waits, at most |timeout|, for a reload that starts after it. True
  // when that reload succeeded; false with |err| set when it failed or did not end in
  // time. Called on a connection's thread.
  bool Reload(std::chrono::milliseconds timeout, std::string* err);
  // Raises SIGTERM.
  void Quit();

  // The main thread's side, around each reload, whatever asked for it.
  void ReloadStarting();
  void ReloadDone(bool ok, const std::string& err);
  // The process stops: a reload request waits no longer.
  void Stopping();

 private:
  std::mutex mu_;
  std::condition_variable done_;
  std::uint64_t started_ = 0;   // guarded by mu_
  std::uint64_t finished_ = 0;  // guarded by mu_
  bool lastOk_ = true;          // guarded by mu_
  std::string lastErr_;         // guarded by mu_
  bool stopping_ = false;       // guarded by mu_
};

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_LIFECYCLE_H_
