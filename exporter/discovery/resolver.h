// The exporter's own name lookups: many at once on one thread, each with a deadline,
// through c-ares. They read the system's resolver configuration as getaddrinfo(3) does
// for the hosts file and DNS: the sources in the order of the "hosts:" line of
// nsswitch.conf, with the actions that end a lookup of a name not found (other name
// services are not asked), resolv.conf's servers, search list and options, and the
// addresses ordered by RFC 6724 (the preferred first).
#ifndef ECHOROUND_EXPORTER_DISCOVERY_RESOLVER_H_
#define ECHOROUND_EXPORTER_DISCOVERY_RESOLVER_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <echoround/echoround.h>

#include "exporter/config/config.h"

struct ares_addrinfo;

namespace echoround::exporter {

struct Resolved {
  std::shared_ptr<const IPAddress> addr;  // the first address; null on failure
  std::vector<std::shared_ptr<const IPAddress>> all;  // every address, |addr| first
  std::string error;                      // "lookup NAME: reason" on failure
  bool timedOut = false;                  // no outcome before the lookup's deadline
};

// Lookups that may run at once: each costs a query's memory, and all of them share the
// few sockets of a channel.
constexpr std::size_t kMaxLookups = 256;
// The descriptors the lookups hold at most: a channel takes new lookups for one
// deadline and ends with its last one, so that at most three are open, each with a UDP
// socket for each of up to three servers; one more while the addresses of an answer are
// sorted, and the wake-up descriptor. (A TCP socket for an answer too large for UDP, rare
// for address records, comes out of the process's margin.)
constexpr std::uint64_t kResolverDescriptors = 3 * 3 + 1 + 1;

// Starts lookups and collects their outcomes. Start(), Wait() and InFlight() belong to
// one thread; Wake() may be called from any. Nothing blocks but Wait(), for as long as
// it is asked to.
class Resolver {
 public:
  using Clock = std::chrono::steady_clock;
  struct Done {
    std::uint64_t id = 0;
    Resolved result;
  };

  Resolver();
  ~Resolver();  // Drops the lookups in flight.
  Resolver(const Resolver&) = delete;  // Owns channels and a descriptor.
  Resolver& operator=(const Resolver&) = delete;

  // Starts looking |name| up; its outcome comes out of Wait() with |id|, a failure
  // ("timed out after ...") once |deadline| has passed without one.
  void Start(std::uint64_t id, const std::string& name, Millis deadline);
  // Waits until a lookup ends, |until| passes or Wake() is called; returns the lookups
  // that ended (perhaps none).
  std::vector<Done> Wait(Clock::time_point until);
  // Ends the running or the next Wait() early. Any thread.
  void Wake();
  // The lookups started whose outcome Wait() has not returned yet.
  std::size_t InFlight() const { return queries_.size() + done_.size(); }

 private:
  struct Channel;
  struct Query {
    std::uint64_t id = 0;
    std::string name;
    Clock::time_point deadline;
    Millis allowed{0};
    Channel* channel = nullptr;
  };
  struct Pending;  // what a c-ares callback gets

  Channel* channelForNow(Millis deadline, std::string* err);
  void finish(std::uint64_t token, Resolved r);
  void expire(Clock::time_point now);
  void closeIdleChannels();
  static void onResult(void* arg, int status, int timeouts, struct ares_addrinfo* result);

  int wakeFd_ = -1;
  std::uint64_t lastToken_ = 0;
  std::map<std::uint64_t, Query> queries_;  // by token: started, no outcome yet
  std::vector<Done> done_;                  // ended, not yet returned by Wait()
  std::vector<std::unique_ptr<Channel>> channels_;  // the newest last
};

// The sources that the "hosts:" line of the nsswitch.conf text |nsswitch| names, as
// c-ares's lookup order: 'f' for the hosts file, 'b' for DNS, in the line's order, up to
// the first whose action list ends the lookup when it does not find the name
// ([NOTFOUND=return]). Other services are left out with their actions; without a line
// or a known source, the hosts file and then DNS ("fb").
std::string hostsLookupOrder(std::string_view nsswitch);

// Looks |name| up and waits for the outcome, |deadline| at most. Any thread.
Resolved resolveName(const std::string& name,
                     Millis deadline = kDefaultLookupDeadline);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_DISCOVERY_RESOLVER_H_
