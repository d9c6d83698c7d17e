// /probe?target=X[&group=G]: the multi-target pattern of the blackbox exporter. One probe
// sends kProbeEchoes echo requests to X, one after the other, within the scrape's
// timeout (X-Prometheus-Scrape-Timeout-Seconds, less a margin), and answers
// probe_success, probe_duration_seconds and the round trips.
//
// Only targets the operator chose are probed, so that an open endpoint cannot be turned
// against strangers: an address or host of a configured group (of G when given, with
// G's settings), or an IP literal inside a prefix of --probe.allow. A host name is never
// looked up for a probe: a configured name is probed at the address its group resolved.
// At most kMaxConcurrentProbes run at once; more are refused with 503.
#ifndef ECHOROUND_EXPORTER_PROBING_PROBE_H_
#define ECHOROUND_EXPORTER_PROBING_PROBE_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exporter/config/config.h"
#include "exporter/config/probe_allow.h"
#include "exporter/config/targets.h"
#include "exporter/http/http.h"
#include "exporter/state/state.h"

namespace echoround::exporter {

constexpr int kProbeEchoes = 3;
constexpr unsigned kMaxConcurrentProbes = 4;
// Without the scrape timeout header, and the most a header may ask for.
constexpr std::chrono::milliseconds kDefaultProbeTimeout{5'000};
constexpr std::chrono::milliseconds kMaxProbeTimeout{60'000};
// Left of the scrape timeout for the reply to reach the scraper.
constexpr std::chrono::milliseconds kProbeTimeoutMargin{500};
// An echo waits at most this long for its reply.
constexpr std::chrono::milliseconds kMaxEchoTimeout{1'000};

// The time a probe has: the header's seconds less the margin, within bounds.
std::chrono::milliseconds probeBudget(const std::string& scrapeTimeoutHeader);

using ConfigSource = std::function<std::shared_ptr<const Config>()>;
using SnapshotList = std::vector<std::shared_ptr<const GroupSnapshot>>;

class ProbeEndpoint {
 public:
  ProbeEndpoint(std::function<SnapshotList()> snapshots, ConfigSource config,
                std::vector<HostSpec> allowed);
  HttpReply Serve(const HttpRequest& req);

 private:
  // The address to probe and the settings to probe it with; null with |status| and
  // |err| set when the target is not one to probe.
  std::optional<IPAddress> choose(const std::string& target, const std::string& group,
                                  GroupConfig* settings, int* status, std::string* err) const;

  std::function<SnapshotList()> snapshots_;
  ConfigSource config_;
  std::vector<HostSpec> allowed_;
  std::atomic<unsigned> running_{0};
};

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_PROBING_PROBE_H_
