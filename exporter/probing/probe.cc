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

std::chrono::milliseconds probeBudget(const std::string& header) {
  if (header.empty()) return kDefaultProbeTimeout;
  char* end = nullptr;
  const double seconds = std::strtod(header.c_str(), &end);
  if (end == header.c_str() || *end != '\0' || !(seconds > 0)) return kDefaultProbeTimeout;
  const auto ms = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, 1e6) * 1000));
  const auto budget = ms - kProbeTimeoutMargin;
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
                             Millis lookupDeadline)
    : snapshots_(std::move(snapshots)),
      config_(std::move(config)),
      allowed_(std::move(allowed)),
      cycles_(probeCycleLimits(probes)),
      lookupDeadline_(lookupDeadline) {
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

HttpReply ProbeEndpoint::Serve(const HttpRequest& req) {
  const auto start = Clock::now();
  const std::string target = req.arg("target");
  if (target.empty()) return textReply(400, "the target parameter is missing\n");
  bool debug = false;
  std::string err;
  if (!flagArg(req, "debug", &debug, &err)) return textReply(400, err + "\n");
  GroupConfig settings;
  int status = 0;
  const std::string group = req.arg("group");
  std::vector<IPAddress> candidates = choose(target, group, &settings, &status, &err);
  const std::chrono::milliseconds budget = probeBudget(req.header("X-Prometheus-Scrape-Timeout-Seconds"));
  // A name of no group, with lookups: its addresses that may be probed as literals.
  bool looked = false;
  ProbeNames::Answer dns;
  if (candidates.empty() && status == 403 && names_ && group.empty() &&
      !parseAddressLiteral(target, AddressFamily::kIPv4) && !parseAddressLiteral(target, AddressFamily::kIPv6)) {
    const std::shared_ptr<const Config> config = config_();
    dns = names_->Find(nameIdentity(target), config ? config->resolveInterval : kDefaultResolveInterval,
                       std::min(lookupDeadline_, budget));
    if (dns.busy) return textReply(503, "too many name lookups at once; try again later\n");
    looked = true;
    std::string refused;
    for (const auto& a : dns.result.all) {
      GroupConfig s;
      int st = 0;
      std::string e;
      if (!choose(a->String(), "", &s, &st, &e).empty()) {
        candidates.push_back(*a);
      } else {
        refused += (refused.empty() ? "" : ", ") + a->String();
      }
    }
    if (candidates.empty() && !refused.empty())
      return textReply(403, "target " + quoted(target) + " is not one to probe: its addresses (" + refused +
                                ") are not targets of any group nor in --probe.allow\n");
  }
  if (candidates.empty() && !looked) return textReply(status, err + "\n");
  // The probe's own IP version preference replaces its group's.
  IPPreference pref = settings.ipPreference;
  if (const std::string p = req.arg("preferred_ip_protocol"); !p.empty() && !parseIPProtocol(p, &pref.protocol))
    return textReply(400, "invalid preferred_ip_protocol " + quoted(p) + ": want ip4 or ip6\n");
  if (!flagArg(req, "ip_protocol_fallback", &pref.fallback, &err)) return textReply(400, err + "\n");
  // So does its don't-fragment setting; probes with and without it share no cycle.
  if (!flagArg(req, "dont_fragment", &settings.dontFragment, &err)) return textReply(400, err + "\n");

  ProbeLog log(debug, start);
  log.Line(start, "beginning probe",
           {{"target", target}, {"group", group}, {"timeout_seconds", secondsText(seconds(budget))}});
  std::vector<std::shared_ptr<const IPAddress>> all;
  for (const IPAddress& a : candidates) all.push_back(std::make_shared<const IPAddress>(a));
  const std::vector<std::shared_ptr<const IPAddress>> usable = preferredAddresses(all, pref);
  const auto resolved = Clock::now();
  if (looked) {
    log.Line(resolved, dns.result.all.empty() ? "lookup failed" : "looked up",
             {{"name", target}, {"addresses", std::to_string(dns.result.all.size())},
              {"cached", dns.cached ? "true" : "false"},
              {"duration_seconds", secondsText(seconds(dns.took))}, {"err", dns.result.error}});
  }
  std::optional<IPAddress> ip;
  if (looked && candidates.empty()) {
    // The lookup failed: nothing to probe.
  } else if (usable.empty()) {
    log.Line(resolved, "no address of the preferred IP version",
             {{"preferred_ip_protocol", pref.protocol == IPProtocol::kIPv4 ? "ip4" : "ip6"},
              {"addresses", std::to_string(candidates.size())}});
  } else {
    ip = *usable.front();
    // A looked-up address is probed as its literal would be.
    if (looked) choose(ip->String(), "", &settings, &status, &err);
  }
  // Each echo's share of the budget, less its gathering and the opening of its cycle.
  const auto share = std::max(std::chrono::milliseconds(1),
                              budget / kProbeEchoes - 2 * std::chrono::ceil<std::chrono::milliseconds>(kProbeGather));
  const auto echoTimeout = std::min({share, kMaxEchoTimeout,
                                     std::max(settings.timeout, std::chrono::milliseconds(1))});
  if (ip) {
    log.Line(resolved, "resolved target",
             {{"ip", ip->String()}, {"ip_protocol", isIPv4(*ip) ? "4" : "6"},
              {"duration_seconds", secondsText(seconds(resolved - start))},
              {"echo_timeout_seconds", secondsText(seconds(echoTimeout))}});
  }

  ProbeOutcome outcome;
  if (ip) {
    ProbeKey key = ProbeKey::Of(settings);
    key.interval = Millis{0};
    key.timeout = echoTimeout;
    switch (cycles_.Probe(req.client, key, *ip, kProbeEchoes, start + budget, &outcome)) {
      case ProbeCycles::Result::kBusy:
        return textReply(503, "too many probes at once; try again later\n");
      case ProbeCycles::Result::kClientBusy:
        return textReply(503, "too many probes of this client at once; try again later\n");
      case ProbeCycles::Result::kDone:
        break;
    }
  }
  std::vector<double> rtts;
  std::string cycleError;
  int hopLimit = -1;  // the last reply's
  int n = 0;
  for (const ProbeEcho& e : outcome.echoes) {
    ++n;
    const bool answered = e.rtt.count() > 0;
    if (answered) rtts.push_back(std::chrono::duration<double>(e.rtt).count());
    if (answered && e.hopLimit >= 0) hopLimit = e.hopLimit;
    if (!e.error.empty() && cycleError.empty()) cycleError = e.error;
    log.Line(answered ? e.answered : e.cycle + echoTimeout, answered ? "echo reply" : "echo lost",
             {{"echo", std::to_string(n)},
              {"gathered_seconds", secondsText(seconds(e.cycle - e.queued))},
              {"cycle_targets", std::to_string(e.cycleTargets)},
              {answered ? "rtt_seconds" : "timeout_seconds",
               secondsText(answered ? std::chrono::duration<double>(e.rtt).count() : seconds(echoTimeout))},
              {"hop_limit", answered && e.hopLimit >= 0 ? std::to_string(e.hopLimit) : ""},
              {"err", e.error}});
  }
  const int sent = static_cast<int>(outcome.echoes.size());
  if (!cycleError.empty())
    logMessage(LogLevel::kDebug, "probe failed", {{"target", target}, {"err", cycleError}});
  const auto end = Clock::now();
  const double duration = seconds(end - start);
  // The phases: finding the address; from then to the first request (the gathering of
  // the probes into one cycle and the opening of its sockets); the mean round trip.
  double setup = 0;
  if (!outcome.echoes.empty()) {
    const ProbeEcho& first = outcome.echoes.front();
    const Clock::time_point sentAt =
        first.rtt.count() > 0 ? first.answered - std::chrono::duration_cast<Clock::duration>(first.rtt)
                              : first.cycle;
    setup = std::max(0.0, seconds(sentAt - resolved));
  }
  double mean = 0;
  for (const double r : rtts) mean += r / static_cast<double>(rtts.size());

  std::string out;
  gauge(out, "probe_success", "Whether an echo request of the probe was answered.",
        rtts.empty() ? 0 : 1);
  gauge(out, "probe_duration_seconds", "How long the probe took, in seconds.", duration);
  gauge(out, "probe_ip_protocol", "The IP version of the address probed; 0 when none fitted.",
        !ip ? 0 : isIPv4(*ip) ? 4 : 6);
  gauge(out, "probe_dns_lookup_time_seconds",
        "How long the lookup of the probe's name took, in seconds; 0 when it looked none up.",
        seconds(dns.took));
  gauge(out, "probe_echoround_requests", "Echo requests the probe sent.", sent);
  gauge(out, "probe_echoround_replies", "Echo requests of the probe that were answered in time.",
        static_cast<double>(rtts.size()));
  appendFamilyHeader(out, "probe_icmp_duration_seconds", "gauge",
                     "The probe's phases in seconds: resolve (finding the address), setup (from "
                     "then to its first request) and rtt (the mean round trip of its echoes).");
  const std::pair<const char*, double> phases[] = {
      {"resolve", seconds(resolved - start)}, {"setup", setup}, {"rtt", mean}};
  for (const auto& [phase, v] : phases) {
    out.append("probe_icmp_duration_seconds{phase=\"").append(phase).append("\"} ");
    appendDouble(out, v);
    out.push_back('\n');
  }
  if (hopLimit >= 0) {
    gauge(out, "probe_icmp_reply_hop_limit",
          "The TTL (IPv4) or hop limit (IPv6) of the probe's last reply.", hopLimit);
  }
  if (!rtts.empty()) {
    appendFamilyHeader(out, "probe_echoround_rtt_seconds", "gauge",
                       "The shortest, mean and longest round trip of the probe's echoes.");
    const std::pair<const char*, double> stats[] = {
        {"min", *std::min_element(rtts.begin(), rtts.end())},
        {"mean", mean},
        {"max", *std::max_element(rtts.begin(), rtts.end())}};
    for (const auto& [name, v] : stats) {
      out.append("probe_echoround_rtt_seconds{stat=\"").append(name).append("\"} ");
      appendDouble(out, v);
      out.push_back('\n');
    }
  }
  if (debug) {
    log.Line(end, rtts.empty() ? "probe failed" : "probe succeeded",
             {{"duration_seconds", secondsText(duration)}});
    return textReply(200, "Logs for the probe:\n" + log.text() +
                              "\n\nMetrics that would have been returned:\n" + out);
  }
  HttpReply r;
  r.contentType = std::string(kExpositionContentType);
  r.body = std::move(out);
  return r;
}

}  // namespace echoround::exporter
