// Reload and quit asked for over HTTP (POST /-/reload, POST /-/quit), carried out by the
// main thread as it carries out SIGHUP and SIGTERM: a request raises the signal, and a
// reload request waits for the reload that starts after it.
#ifndef ECHOROUND_EXPORTER_HTTP_LIFECYCLE_H_
#define ECHOROUND_EXPORTER_HTTP_LIFECYCLE_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "exporter/base/mutex.h"

namespace echoround::exporter {

// Why a lifecycle request is refused as one that a web page made the operator's browser
// send; "" for one that a command-line client (curl, a script), which sends neither
// Origin nor Sec-Fetch-Site, or the exporter's own page sends. From the request's
// headers Origin, Sec-Fetch-Site and Host ("" when absent). A browser sends Origin with
// every POST ("null" from a sandboxed or local page) and Sec-Fetch-Site where it knows
// it; any page can send a form or a text/plain body without asking first. Refused:
// Sec-Fetch-Site other than same-origin or none (same-site too: a sibling host is no
// part of the exporter); an Origin other than the scheme, host and port of the Host
// header; and a browser's request (with either header) to a Host that is a name rather
// than an IP address or localhost, since a page can point its own name at the
// exporter's address (DNS rebinding) and so be of the same origin.
std::string crossSiteRefusal(std::string_view origin, std::string_view fetchSite, std::string_view host);

class Lifecycle {
 public:
  // Raises SIGHUP and waits, at most |timeout|, for a reload that starts after it. True
  // when that reload succeeded; false with |err| set when it failed or did not end in
  // time. Called on a connection's thread.
  bool Reload(std::chrono::milliseconds timeout, std::string* err) EXCLUDES(mu_);
  // Raises SIGTERM.
  void Quit();

  // The main thread's side, around each reload, whatever asked for it.
  void ReloadStarting() EXCLUDES(mu_);
  void ReloadDone(bool ok, const std::string& err) EXCLUDES(mu_);
  // The process stops: a reload request waits no longer.
  void Stopping() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar done_;  // a reload finished, or stopping_
  std::uint64_t started_ GUARDED_BY(mu_) = 0;
  std::uint64_t finished_ GUARDED_BY(mu_) = 0;
  bool lastOk_ GUARDED_BY(mu_) = true;
  std::string lastErr_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_HTTP_LIFECYCLE_H_
