// The /probe endpoint: the target chosen and checked, the echoes sent one after the
// other within the budget, and the reply's families.
#include "exporter/probing/probe.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <echoround/echoround.h>

#include "exporter/base/exposition.h"
#include "exporter/base/logfmt.h"
#include "exporter/base/text.h"
#include "exporter/probing/prober.h"

namespace echoround::exporter {
namespace {

using Clock = std::chrono::steady_clock;


void gauge(std::string& out, const char* name, const char* help, double v) {
  appendFamilyHeader(out, name, "gauge", help);
  out.append(name).push_back(' ');
  appendDouble(out, v);
  out.push_back('\n');
}

}  // namespace

std::chrono::milliseconds probeBudget(const std::string& header, std::chrono::milliseconds margin) {
  if (header.empty()) return kDefaultProbeTimeout;
  char* end = nullptr;
  const double seconds = std::strtod(header.c_str(), &end);
  if (end == header.c_str() || *end != '\0' || !(seconds > 0)) return kDefaultProbeTimeout;
  const auto ms = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, 1e6) * 1000));
  const auto budget = ms - margin;
  return std::clamp(budget, std::chrono::milliseconds(100), kMaxProbeTimeout);
}

ProbeCycleLimits probeCycleLimits(unsigned probes) {
  ProbeCycleLimits l;
  l.inFlight = probes;
  l.perClient = std::max(1u, probes / kProbeClientShare);
  l.gather = kProbeGather;
  return l;
}

ConnectionLimits probeConnectionLimits(unsigned probes) {
  ConnectionLimits l;
  l.maxConnections += probes;
  l.perClient += probeCycleLimits(probes).perClient;
  return l;
}

ProbeEndpoint::ProbeEndpoint(std::function<SnapshotList()> snapshots, ConfigSource config,
                             std::vector<HostSpec> allowed, unsigned probes, bool lookups,
                             Millis lookupDeadline, ProbeHistory* history, Millis timeoutMargin)
    : snapshots_(std::move(snapshots)),
      config_(std::move(config)),
      allowed_(std::move(allowed)),
      cycles_(probeCycleLimits(probes)),
      lookupDeadline_(lookupDeadline),
      history_(history),
      timeoutMargin_(timeoutMargin) {
  if (lookups) {
    names_ = std::make_unique<ProbeNames>(
        [](const std::string& name, std::chrono::milliseconds deadline) { return resolveName(name, deadline); });
  }
}

std::vector<IPAddress> ProbeEndpoint::choose(const std::string& target, const std::string& group,
                                             GroupConfig* settings, int* status,
                                             std::string* err) const {
  std::string why;
  const std::optional<HostSpec> spec = parseHost(target, &why);
  if (!spec || spec->kind == HostKind::kPrefix) {
    *status = 400;
    *err = "invalid target " + quoted(target) + ": want an address or a configured host";
    return {};
  }
  const std::string literal = spec->kind == HostKind::kAddress ? spec->base.String() : "";
  const std::shared_ptr<const Config> config = config_();
  bool groupSeen = false;
  for (const auto& g : snapshots_()) {
    if (!group.empty() && g->name != group) continue;
    groupSeen = true;
    // Every address the first group with the target pings for it, in the group's order.
    std::vector<IPAddress> found;
    for (std::size_t i = 0; i < g->size(); ++i) {
      if (!g->targets->pinged(i)) continue;
      if (spec->kind != HostKind::kAddress && nameIdentity(g->hostOf(i).text) != nameIdentity(target))
        continue;
      const std::string ip = g->ip(i);
      if (spec->kind == HostKind::kAddress && ip != literal) continue;
      std::optional<IPAddress> addr = parseAddressLiteral(
          ip, ip.find(':') == std::string::npos ? AddressFamily::kIPv4 : AddressFamily::kIPv6);
      if (!addr) continue;
      if (std::none_of(found.begin(), found.end(), [&](const IPAddress& a) { return a.String() == ip; }))
        found.push_back(std::move(*addr));
      if (spec->kind == HostKind::kAddress) break;
    }
    if (found.empty()) continue;
    if (config != nullptr) {
      for (const GroupConfig& gc : config->groups)
        if (gc.name == g->name) *settings = gc;
    }
    settings->timeout = g->timeout;
    settings->packetSize = g->packetSize;
    return found;
  }
  if (!group.empty() && !groupSeen) {
    *status = 400;
    *err = "unknown group " + quoted(group);
    return {};
  }
  if (group.empty() && spec->kind == HostKind::kAddress &&
      std::any_of(allowed_.begin(), allowed_.end(),
                  [&](const HostSpec& a) { return covers(a, spec->base); })) {
    *settings = GroupConfig{};
    settings->timeout = kMaxEchoTimeout;
    return {spec->base};
  }
  *status = 403;
  *err = "target " + quoted(target) + " is not one to probe: not a target of " +
         (group.empty() ? std::string("any group") : "group " + quoted(group)) +
         (group.empty() ? " nor in --probe.allow" : "");
  return {};
}

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string secondsText(double v) {
  std::string s;
  appendDouble(s, v);
  return s;
}

// The probe's log for debug=true: logfmt lines, each with its time since the probe began.
class ProbeLog {
 public:
  ProbeLog(bool on, Clock::time_point start) : on_(on), start_(start) {}
  void Line(Clock::time_point at, std::string_view msg, std::initializer_list<LogField> fields) {
    if (!on_) return;
    std::string line = "at=" + secondsText(seconds(at - start_)) + " level=info msg=";
    appendLogfmtValue(line, msg);
    for (const LogField& f : fields) {
      if (f.value.empty()) continue;
      line.append(" ").append(f.key).append("=");
      appendLogfmtValue(line, f.value);
    }
    text_ += line + "\n";
  }
  const std::string& text() const { return text_; }

 private:
  bool on_;
  Clock::time_point start_;
  std::string text_;
};

// A query parameter of a probe that must be one of two words, or absent.
bool flagArg(const HttpRequest& req, const char* name, bool* out, std::string* err) {
  const std::string v = req.arg(name);
  if (v.empty()) return true;
  if (v != "true" && v != "false") {
    *err = std::string("invalid ") + name + " " + quoted(v) + ": want true or false";
    return false;
  }
  *out = v == "true";
  return true;
}

}  // namespace

// One probe as it goes: what its request asked, the address chosen, and its echoes.
struct ProbeRun {
  explicit ProbeRun(Clock::time_point at) : start(at) {}
  const Clock::time_point start;
  std::string target;
  std::string group;
  bool debug = false;
  bool keepLog = false;  // the log is written for the history, with or without debug
  bool success = false;
  double seconds = 0;    // how long it took
  std::chrono::milliseconds budget{0};
  GroupConfig settings;
  std::vector<IPAddress> candidates;  // the addresses that may be probed for the target
  std::vector<GroupConfig> lookedUpSettings;  // with a lookup: each candidate's settings
  bool dontFragmentAsked = false;     // the query set dont_fragment
  bool looked = false;                // the target is a name that the probe looked up
  ProbeNames::Answer dns;
  IPPreference pref;
  Clock::time_point resolved;         // when the address was chosen
  std::optional<IPAddress> ip;        // the address probed; none when none fitted
  std::chrono::milliseconds echoTimeout{0};
  ProbeOutcome outcome;
  ProbeLog log{false, start};
};

namespace {

// The echoes of a probe, summed up.
struct EchoFigures {
  std::vector<double> rtts;  // of the answered echoes, in seconds
  double mean = 0;
  int hopLimit = -1;         // the last reply's
  std::string cycleError;    // the first echo's error
  double setup = 0;          // from choosing the address to the first request, in seconds
};

// Target, debug and group; the probe's time, the scrape timeout less |margin|.
std::optional<HttpReply> readRequest(const HttpRequest& req, Millis margin, ProbeRun* run) {
  run->target = req.arg("target");
  if (run->target.empty()) return textReply(400, "the target parameter is missing\n");
  std::string err;
  if (!flagArg(req, "debug", &run->debug, &err)) return textReply(400, err + "\n");
  run->log = ProbeLog(run->debug || run->keepLog, run->start);
  run->group = req.arg("group");
  run->budget = probeBudget(req.header("X-Prometheus-Scrape-Timeout-Seconds"), margin);
  return std::nullopt;
}

// The probe's own IP version preference replaces its group's; so does its don't-fragment
// setting (probes with and without it share no cycle).
std::optional<HttpReply> readSettings(const HttpRequest& req, ProbeRun* run) {
  std::string err;
  run->pref = run->settings.ipPreference;
  if (const std::string p = req.arg("preferred_ip_protocol");
      !p.empty() && !parseIPProtocol(p, &run->pref.protocol))
    return textReply(400, "invalid preferred_ip_protocol " + quoted(p) + ": want ip4 or ip6\n");
  if (!flagArg(req, "ip_protocol_fallback", &run->pref.fallback, &err)) return textReply(400, err + "\n");
  run->dontFragmentAsked = !req.arg("dont_fragment").empty();
  if (!flagArg(req, "dont_fragment", &run->settings.dontFragment, &err)) return textReply(400, err + "\n");
  return std::nullopt;
}

// The echo timeout: each echo's share of the budget, less its gathering and the opening
// of its cycle, within the settings' timeout and kMaxEchoTimeout.
std::chrono::milliseconds echoTimeoutOf(const ProbeRun& run) {
  const auto share = std::max(std::chrono::milliseconds(1),
                              run.budget / kProbeEchoes - 2 * std::chrono::ceil<std::chrono::milliseconds>(kProbeGather));
  return std::min({share, kMaxEchoTimeout, std::max(run.settings.timeout, std::chrono::milliseconds(1))});
}

// The echoes' round trips, hop limit and error, each echo a line of the probe's log.
EchoFigures sumUp(ProbeRun* run) {
  EchoFigures f;
  int n = 0;
  for (const ProbeEcho& e : run->outcome.echoes) {
    ++n;
    const bool answered = e.rtt.count() > 0;
    if (answered) f.rtts.push_back(std::chrono::duration<double>(e.rtt).count());
    if (answered && e.hopLimit >= 0) f.hopLimit = e.hopLimit;
    if (!e.error.empty() && f.cycleError.empty()) f.cycleError = e.error;
    run->log.Line(answered ? e.answered : e.cycle + run->echoTimeout, answered ? "echo reply" : "echo lost",
                  {{"echo", std::to_string(n)},
                   {"gathered_seconds", secondsText(seconds(e.cycle - e.queued))},
                   {"cycle_targets", std::to_string(e.cycleTargets)},
                   {answered ? "rtt_seconds" : "timeout_seconds",
                    secondsText(answered ? std::chrono::duration<double>(e.rtt).count() : seconds(run->echoTimeout))},
                   {"hop_limit", answered && e.hopLimit >= 0 ? std::to_string(e.hopLimit) : ""},
                   {"err", e.error}});
  }
  if (!f.cycleError.empty())
    logMessage(LogLevel::kDebug, "probe failed", {{"target", run->target}, {"err", f.cycleError}});
  // The phases: finding the address; from then to the first request (the gathering of
  // the probes into one cycle and the opening of its sockets); the mean round trip.
  if (!run->outcome.echoes.empty()) {
    const ProbeEcho& first = run->outcome.echoes.front();
    const Clock::time_point sentAt =
        first.rtt.count() > 0 ? first.answered - std::chrono::duration_cast<Clock::duration>(first.rtt)
                              : first.cycle;
    f.setup = std::max(0.0, seconds(sentAt - run->resolved));
  }
  for (const double r : f.rtts) f.mean += r / static_cast<double>(f.rtts.size());
  return f;
}

// The probe's families.
std::string probeMetrics(const ProbeRun& run, const EchoFigures& f, double duration) {
  std::string out;
  gauge(out, "probe_success", "Whether an echo request of the probe was answered.",
        f.rtts.empty() ? 0 : 1);
  gauge(out, "probe_duration_seconds", "How long the probe took, in seconds.", duration);
  gauge(out, "probe_ip_protocol", "The IP version of the address probed; 0 when none fitted.",
        !run.ip ? 0 : isIPv4(*run.ip) ? 4 : 6);
  gauge(out, "probe_dns_lookup_time_seconds",
        "How long the lookup of the probe's name took, in seconds; 0 when it looked none up.",
        seconds(run.dns.took));
  gauge(out, "probe_echoround_requests", "Echo requests the probe sent.",
        static_cast<double>(run.outcome.echoes.size()));
  gauge(out, "probe_echoround_replies", "Echo requests of the probe that were answered in time.",
        static_cast<double>(f.rtts.size()));
  appendFamilyHeader(out, "probe_icmp_duration_seconds", "gauge",
                     "The probe's phases in seconds: resolve (finding the address), setup (from "
                     "then to its first request) and rtt (the mean round trip of its echoes).");
  const std::pair<const char*, double> phases[] = {
      {"resolve", seconds(run.resolved - run.start)}, {"setup", f.setup}, {"rtt", f.mean}};
  for (const auto& [phase, v] : phases) {
    out.append("probe_icmp_duration_seconds{phase=\"").append(phase).append("\"} ");
    appendDouble(out, v);
    out.push_back('\n');
  }
  if (f.hopLimit >= 0) {
    gauge(out, "probe_icmp_reply_hop_limit",
          "The TTL (IPv4) or hop limit (IPv6) of the probe's last reply.", f.hopLimit);
  }
  if (!f.rtts.empty()) {
    appendFamilyHeader(out, "probe_echoround_rtt_seconds", "gauge",
                       "The shortest, mean and longest round trip of the probe's echoes.");
    const std::pair<const char*, double> stats[] = {
        {"min", *std::min_element(f.rtts.begin(), f.rtts.end())},
        {"mean", f.mean},
        {"max", *std::max_element(f.rtts.begin(), f.rtts.end())}};
    for (const auto& [name, v] : stats) {
      out.append("probe_echoround_rtt_seconds{stat=\"").append(name).append("\"} ");
      appendDouble(out, v);
      out.push_back('\n');
    }
  }
  return out;
}

// The metrics as the exposition format, or with debug=true the probe's log before them
// as plain text.
HttpReply probeReply(ProbeRun* run) {
  const EchoFigures figures = sumUp(run);
  const auto end = Clock::now();
  const double duration = seconds(end - run->start);
  std::string out = probeMetrics(*run, figures, duration);
  run->success = !figures.rtts.empty();
  run->seconds = duration;
  run->log.Line(end, run->success ? "probe succeeded" : "probe failed",
                {{"duration_seconds", secondsText(duration)}});
  if (run->debug) {
    return textReply(200, "Logs for the probe:\n" + run->log.text() +
                              "\n\nMetrics that would have been returned:\n" + out);
  }
  HttpReply r;
  r.contentType = std::string(kExpositionContentType);
  r.body = std::move(out);
  return r;
}

}  // namespace

HttpReply ProbeEndpoint::Serve(const HttpRequest& req) {
  ProbeRun run(Clock::now());
  run.keepLog = history_ != nullptr;
  if (auto refused = readRequest(req, timeoutMargin_, &run)) return *refused;
  if (auto refused = findAddresses(&run)) return *refused;
  if (auto refused = readSettings(req, &run)) return *refused;
  chooseAddress(&run);
  if (auto refused = sendEchoes(req.client, &run)) return *refused;
  HttpReply reply = probeReply(&run);
  if (history_ != nullptr) history_->Add(run.target, run.group, run.success, run.seconds, run.log.text());
  return reply;
}

std::optional<HttpReply> ProbeEndpoint::findAddresses(ProbeRun* run) const {
  int status = 0;
  std::string err;
  run->candidates = choose(run->target, run->group, &run->settings, &status, &err);
  if (run->candidates.empty() && status == 403 && names_ && run->group.empty() &&
      !parseAddressLiteral(run->target, AddressFamily::kIPv4) &&
      !parseAddressLiteral(run->target, AddressFamily::kIPv6))
    return lookUp(run);
  if (run->candidates.empty()) return textReply(status, err + "\n");
  return std::nullopt;
}

// A name of no group, with lookups: its addresses that may be probed as literals.
std::optional<HttpReply> ProbeEndpoint::lookUp(ProbeRun* run) const {
  const std::shared_ptr<const Config> config = config_();
  run->dns = names_->Find(nameIdentity(run->target), config ? config->resolveInterval : kDefaultResolveInterval,
                          std::min(lookupDeadline_, run->budget));
  if (run->dns.busy) return textReply(503, "too many name lookups at once; try again later\n");
  run->looked = true;
  std::string refused;
  for (const auto& a : run->dns.result.all) {
    GroupConfig s;
    int st = 0;
    std::string e;
    if (!choose(a->String(), "", &s, &st, &e).empty()) {
      run->candidates.push_back(*a);
      run->lookedUpSettings.push_back(std::move(s));
    } else {
      refused += (refused.empty() ? "" : ", ") + a->String();
    }
  }
  if (run->candidates.empty() && !refused.empty())
    return textReply(403, "target " + quoted(run->target) + " is not one to probe: its addresses (" + refused +
                              ") are not targets of any group nor in --probe.allow\n");
  return std::nullopt;  // a failed lookup is a failed probe
}

void ProbeEndpoint::chooseAddress(ProbeRun* run) const {
  run->log.Line(run->start, "beginning probe",
                {{"target", run->target}, {"group", run->group},
                 {"timeout_seconds", secondsText(seconds(run->budget))}});
  std::vector<std::shared_ptr<const IPAddress>> all;
  for (const IPAddress& a : run->candidates) all.push_back(std::make_shared<const IPAddress>(a));
  const std::vector<std::shared_ptr<const IPAddress>> usable = preferredAddresses(all, run->pref);
  run->resolved = Clock::now();
  if (run->looked) {
    run->log.Line(run->resolved, run->dns.result.all.empty() ? "lookup failed" : "looked up",
                  {{"name", run->target}, {"addresses", std::to_string(run->dns.result.all.size())},
                   {"cached", run->dns.cached ? "true" : "false"},
                   {"duration_seconds", secondsText(seconds(run->dns.took))}, {"err", run->dns.result.error}});
  }
  if (run->looked && run->candidates.empty()) {
    // The lookup failed: nothing to probe.
  } else if (usable.empty()) {
    run->log.Line(run->resolved, "no address of the preferred IP version",
                  {{"preferred_ip_protocol", run->pref.protocol == IPProtocol::kIPv4 ? "ip4" : "ip6"},
                   {"addresses", std::to_string(run->candidates.size())}});
  } else {
    run->ip = *usable.front();
    // A looked-up address is probed as its literal would be, with the settings found
    // when the lookup's addresses were checked.
    if (run->looked) {
      const std::string ip = run->ip->String();
      const bool dontFragment = run->settings.dontFragment;
      for (std::size_t i = 0; i < run->candidates.size(); ++i)
        if (run->candidates[i].String() == ip) run->settings = run->lookedUpSettings[i];
      if (run->dontFragmentAsked) run->settings.dontFragment = dontFragment;  // the probe's own
    }
  }
  run->echoTimeout = echoTimeoutOf(*run);
  if (run->ip) {
    run->log.Line(run->resolved, "resolved target",
                  {{"ip", run->ip->String()}, {"ip_protocol", isIPv4(*run->ip) ? "4" : "6"},
                   {"duration_seconds", secondsText(seconds(run->resolved - run->start))},
                   {"echo_timeout_seconds", secondsText(seconds(run->echoTimeout))},
                   {"dont_fragment", run->settings.dontFragment ? "true" : "false"}});
  }
}

std::optional<HttpReply> ProbeEndpoint::sendEchoes(const std::string& client, ProbeRun* run) {
  if (!run->ip) return std::nullopt;
  ProbeKey key = ProbeKey::Of(run->settings);
  key.interval = Millis{0};
  key.timeout = run->echoTimeout;
  switch (cycles_.Probe(client, key, *run->ip, kProbeEchoes, run->start + run->budget, &run->outcome)) {
    case ProbeCycles::Result::kBusy:
      return textReply(503, "too many probes at once; try again later\n");
    case ProbeCycles::Result::kClientBusy:
      return textReply(503, "too many probes of this client at once; try again later\n");
    case ProbeCycles::Result::kDone:
      break;
  }
  return std::nullopt;
}

}  // namespace echoround::exporter
