// /probe?target=X[&group=G]: the multi-target pattern of the blackbox exporter. One probe
// sends kProbeEchoes echo requests to X, one after the other, within the scrape's
// timeout (X-Prometheus-Scrape-Timeout-Seconds, less a margin), and answers
// probe_success, probe_duration_seconds and the round trips. Probes of the same settings
// that arrive together share their cycles (probe_cycles.h), so that a target that does
// not answer delays no other probe.
//
// Only targets the operator chose are probed, so that an open endpoint cannot be turned
// against strangers: an address or host of a configured group (of G when given, with
// G's settings), or an IP literal inside a prefix of --probe.allow. A configured name is
// probed at an address its group resolved; another name is looked up only with
// --probe.enable-lookups, and probed at an address that may be probed as a literal.
// At most a budget of probes runs at once, and of one client a share of it; more are
// refused with 503.
#ifndef ECHOROUND_EXPORTER_PROBING_PROBE_H_
#define ECHOROUND_EXPORTER_PROBING_PROBE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exporter/config/config.h"
#include "exporter/config/probe_allow.h"
#include "exporter/config/targets.h"
#include "exporter/http/connections.h"
#include "exporter/http/http.h"
#include "exporter/probing/history.h"
#include "exporter/probing/probe_cycles.h"
#include "exporter/probing/probe_names.h"
#include "exporter/state/state.h"

namespace echoround::exporter {

constexpr int kProbeEchoes = 3;
// Probes in flight: a job of 10,000 targets every 15 s has about 10 at once on an idle
// machine, but on one whose cores are all busy with other work (a load average of 75 on
// 15 cores) it had bursts of more than 500, and a target that does not answer holds its
// probe for three echo timeouts (3 s at most). With fewer descriptors the budget is
// smaller (groups' descriptors.h), never below kMinProbesInFlight.
constexpr unsigned kMaxProbesInFlight = 2048;
constexpr unsigned kMinProbesInFlight = 4;
// One client's probes in flight: at most this part of the budget, so that another (the
// second Prometheus of a pair, a person with curl) still gets as many.
constexpr unsigned kProbeClientShare = 2;
// What a probe in flight may hold: its HTTP connection (the socket and the connection
// table's copy) and, at worst, a cycle of its own with both families (a socket and a
// wake-up descriptor each).
constexpr std::uint64_t kProbeDescriptors = 2 + 4;
// How long a cycle's batch gathers the probes that arrive. Probes come one after the
// other as Prometheus spreads a job's scrapes over the interval: 10,000 targets every
// 15 s are 2 to 3 new probes a millisecond, so that a batch of 5 ms holds a dozen.
constexpr std::chrono::microseconds kProbeGather{5'000};
// Without the scrape timeout header, and the most a header may ask for.
constexpr std::chrono::milliseconds kDefaultProbeTimeout{5'000};
constexpr std::chrono::milliseconds kMaxProbeTimeout{60'000};
// Left of the scrape timeout for the reply to reach the scraper, unless
// --probe.timeout-offset says otherwise.
constexpr std::chrono::milliseconds kProbeTimeoutMargin = kDefaultProbeTimeoutOffset;
// An echo waits at most this long for its reply.
constexpr std::chrono::milliseconds kMaxEchoTimeout{1'000};

// The time a probe has: the header's seconds less |margin|, within bounds.
std::chrono::milliseconds probeBudget(const std::string& scrapeTimeoutHeader,
                                      std::chrono::milliseconds margin = kProbeTimeoutMargin);

// The limits of the probe cycles with |probes| in flight.
ProbeCycleLimits probeCycleLimits(unsigned probes);
// The HTTP server's limits with room for |probes| probes in flight beside the other
// requests, and for one client's share of them.
ConnectionLimits probeConnectionLimits(unsigned probes);

using ConfigSource = std::function<std::shared_ptr<const Config>()>;
struct ProbeRun;  // one probe as it goes (probe.cc)
using SnapshotList = std::vector<std::shared_ptr<const GroupSnapshot>>;

class ProbeEndpoint {
 public:
  // With |lookups|, a name that no group has is looked up (probe_names.h) with
  // |lookupDeadline| at most, and probed at an address that may be probed as a literal.
  // With |history|, each probe that is answered is kept there with its log. A probe
  // leaves |timeoutMargin| of the scrape timeout that its request gives.
  ProbeEndpoint(std::function<SnapshotList()> snapshots, ConfigSource config,
                std::vector<HostSpec> allowed, unsigned probes = kMinProbesInFlight,
                bool lookups = false, Millis lookupDeadline = kDefaultLookupDeadline,
                ProbeHistory* history = nullptr, Millis timeoutMargin = kProbeTimeoutMargin);
  HttpReply Serve(const HttpRequest& req);

 private:
  // The addresses to probe (a literal's own, or every address that the first group with
  // the name pings for it) and the settings to probe them with; empty with |status| and
  // |err| set when the target is not one to probe.
  std::vector<IPAddress> choose(const std::string& target, const std::string& group,
                                  GroupConfig* settings, int* status, std::string* err) const;
  // The steps of Serve(). Each that can end the probe early returns the reply it ends
  // with (a bad request, a target not to probe, a budget taken).
  // The addresses that may be probed for the target, and their settings.
  std::optional<HttpReply> findAddresses(ProbeRun* run) const;
  // With lookups, the target's addresses from its lookup; a failed lookup finds none.
  std::optional<HttpReply> lookUp(ProbeRun* run) const;
  // The address to probe, by the IP version preference, and the echo timeout.
  void chooseAddress(ProbeRun* run) const;
  // The echoes, when there is an address to send them to.
  std::optional<HttpReply> sendEchoes(const std::string& client, ProbeRun* run);

  std::function<SnapshotList()> snapshots_;
  ConfigSource config_;
  std::vector<HostSpec> allowed_;
  ProbeCycles cycles_;
  std::unique_ptr<ProbeNames> names_;  // null without lookups
  Millis lookupDeadline_;
  ProbeHistory* history_;  // null: none kept
  Millis timeoutMargin_;
};

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_PROBING_PROBE_H_
