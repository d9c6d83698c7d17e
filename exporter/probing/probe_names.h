// The names that /probe looks up itself (with --probe.enable-lookups): each lookup has
// the lookup deadline, its outcome is kept for the resolve interval, and at most
// kMaxProbeLookups run at once, so that a stream of probes of new names costs a bounded
// number of queries, threads and descriptors.
#ifndef ECHOROUND_EXPORTER_PROBING_PROBE_NAMES_H_
#define ECHOROUND_EXPORTER_PROBING_PROBE_NAMES_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <echoround/echoround.h>

#include "exporter/base/mutex.h"
#include "exporter/discovery/resolver.h"

namespace echoround::exporter {

// Lookups of /probe at once: each holds its HTTP thread and a resolver's few sockets.
constexpr unsigned kMaxProbeLookups = 8;
// What one lookup holds at most: a UDP and a TCP socket for each of up to three servers,
// one to sort the addresses, and the resolver's wake-up descriptor.
constexpr std::uint64_t kProbeLookupDescriptors = 3 * 2 + 1 + 1;
// Names kept; beyond it the oldest outcome is dropped first.
constexpr std::size_t kMaxProbeNames = 4096;
// Addresses kept of a name, the preferred first: a name that a client chose may have
// thousands (about 4,000 A records fit an answer over TCP), and kMaxProbeNames such
// names would hold a gigabyte.
constexpr std::size_t kMaxProbeNameAddresses = 16;
// A lookup that failed is asked again after this at the latest, as the groups do.
constexpr std::chrono::milliseconds kProbeLookupRetry{10'000};

class ProbeNames {
 public:
  using Clock = std::chrono::steady_clock;
  // Looks |name| up and waits for the outcome, |deadline| at most.
  using Lookup = std::function<Resolved(const std::string& name, std::chrono::milliseconds deadline)>;

  explicit ProbeNames(Lookup lookup);

  struct Answer {
    Resolved result;
    bool cached = false;           // kept from an earlier lookup
    bool busy = false;             // kMaxProbeLookups run already; nothing was looked up
    Clock::duration took{0};       // the lookup's own time; 0 when cached
  };
  // The addresses of |name| (in nameIdentity form), the first kMaxProbeNameAddresses of
  // them: those kept from a lookup less than |keep| ago, else a lookup now that may take
  // |deadline|. Blocks for as long as the lookup takes. Any thread.
  Answer Find(const std::string& name, std::chrono::milliseconds keep,
              std::chrono::milliseconds deadline) EXCLUDES(mu_);

 private:
  struct Entry {
    Resolved result;
    Clock::time_point stored;
  };
  const Lookup lookup_;
  Mutex mu_;  // nothing waits or looks up with it held
  std::map<std::string, Entry> names_ GUARDED_BY(mu_);
  unsigned inFlight_ GUARDED_BY(mu_) = 0;
};

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_PROBING_PROBE_NAMES_H_
