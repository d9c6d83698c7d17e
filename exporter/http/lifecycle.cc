// The lifecycle requests (reload, quit) handed to the main thread as signals.
#include "exporter/http/lifecycle.h"

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include "exporter/base/text.h"

namespace echoround::exporter {
namespace {

// Whether the host part of a Host header ("127.0.0.1:9719", "[::1]:9719", "localhost")
// is an IP address or localhost: names that no page can point elsewhere.
bool fixedHost(std::string_view host) {
  std::string name;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = std::string(host.substr(1, close - 1));
    unsigned char buf[16];
    return inet_pton(AF_INET6, name.c_str(), buf) == 1;
  }
  name = std::string(host.substr(0, host.find(':')));
  if (!name.empty() && name.back() == '.') name.pop_back();
  unsigned char buf[4];
  return equalsIgnoreCase(name, "localhost") || inet_pton(AF_INET, name.c_str(), buf) == 1;
}

}  // namespace

std::string crossSiteRefusal(std::string_view origin, std::string_view fetchSite, std::string_view host) {
  origin = trimBlanks(origin);
  fetchSite = trimBlanks(fetchSite);
  host = trimBlanks(host);
  if (!fetchSite.empty() && !equalsIgnoreCase(fetchSite, "same-origin") && !equalsIgnoreCase(fetchSite, "none"))
    return "a request of another site (Sec-Fetch-Site: " + std::string(fetchSite) + ")";
  if (!origin.empty()) {
    std::string_view rest = origin;
    bool scheme = false;
    for (const std::string_view s : {"http://", "https://"}) {
      if (rest.size() > s.size() && equalsIgnoreCase(rest.substr(0, s.size()), s)) {
        rest.remove_prefix(s.size());
        scheme = true;
        break;
      }
    }
    if (!scheme || host.empty() || !equalsIgnoreCase(rest, host))
      return "a request of another origin (Origin: " + std::string(origin) + ")";
  }
  if ((!origin.empty() || !fetchSite.empty()) && !fixedHost(host))
    return "a browser's request to the name " + quoted(host) +
           ", which a page can point at this address; use an IP address";
  return "";
}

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
