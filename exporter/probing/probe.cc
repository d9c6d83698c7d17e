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

HttpReply textReply(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Counts a probe while it runs; refuses one above the limit.
class Slot {
 public:
  explicit Slot(std::atomic<unsigned>& running) : running_(running) {
    taken_ = running_.fetch_add(1) < kMaxConcurrentProbes;
  }
  ~Slot() { running_.fetch_sub(1); }
  Slot(const Slot&) = delete;  // Counts once.
  Slot& operator=(const Slot&) = delete;
  bool taken() const { return taken_; }

 private:
  std::atomic<unsigned>& running_;
  bool taken_ = false;
};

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

ProbeEndpoint::ProbeEndpoint(std::function<SnapshotList()> snapshots, ConfigSource config,
                             std::vector<HostSpec> allowed)
    : snapshots_(std::move(snapshots)), config_(std::move(config)), allowed_(std::move(allowed)) {}

std::optional<IPAddress> ProbeEndpoint::choose(const std::string& target,
                                               const std::string& group, GroupConfig* settings,
                                               int* status, std::string* err) const {
  std::string why;
  const std::optional<HostSpec> spec = parseHost(target, &why);
  if (!spec || spec->kind == HostKind::kPrefix) {
    *status = 400;
    *err = "invalid target " + quoted(target) + ": want an address or a configured host";
    return std::nullopt;
  }
  const std::string literal = spec->kind == HostKind::kAddress ? spec->base.String() : "";
  const std::shared_ptr<const Config> config = config_();
  bool groupSeen = false;
  for (const auto& g : snapshots_()) {
    if (!group.empty() && g->name != group) continue;
    groupSeen = true;
    for (std::size_t i = 0; i < g->size(); ++i) {
      if (!g->targets->pinged(i)) continue;
      if (spec->kind != HostKind::kAddress && nameIdentity(g->hostOf(i).text) != nameIdentity(target))
        continue;
      const std::string ip = g->ip(i);
      if (spec->kind == HostKind::kAddress && ip != literal) continue;
      std::optional<IPAddress> addr = parseAddressLiteral(
          ip, ip.find(':') == std::string::npos ? AddressFamily::kIPv4 : AddressFamily::kIPv6);
      if (!addr) continue;
      if (config != nullptr) {
        for (const GroupConfig& gc : config->groups)
          if (gc.name == g->name) *settings = gc;
      }
      settings->timeout = g->timeout;
      settings->packetSize = g->packetSize;
      return addr;
    }
  }
  if (!group.empty() && !groupSeen) {
    *status = 400;
    *err = "unknown group " + quoted(group);
    return std::nullopt;
  }
  if (group.empty() && spec->kind == HostKind::kAddress &&
      std::any_of(allowed_.begin(), allowed_.end(),
                  [&](const HostSpec& a) { return covers(a, spec->base); })) {
    *settings = GroupConfig{};
    settings->timeout = kMaxEchoTimeout;
    return spec->base;
  }
  *status = 403;
  *err = "target " + quoted(target) + " is not one to probe: not a target of " +
         (group.empty() ? std::string("any group") : "group " + quoted(group)) +
         (group.empty() ? " nor in --probe.allow" : "");
  return std::nullopt;
}

HttpReply ProbeEndpoint::Serve(const HttpRequest& req) {
  const std::string target = req.arg("target");
  if (target.empty()) return textReply(400, "the target parameter is missing\n");
  GroupConfig settings;
  int status = 0;
  std::string err;
  const std::optional<IPAddress> ip = choose(target, req.arg("group"), &settings, &status, &err);
  if (!ip) return textReply(status, err + "\n");
  Slot slot(running_);
  if (!slot.taken()) return textReply(503, "too many probes at once; try again later\n");

  const auto start = Clock::now();
  const std::chrono::milliseconds budget = probeBudget(req.header("X-Prometheus-Scrape-Timeout-Seconds"));
  const auto echoTimeout = std::min({budget / kProbeEchoes, kMaxEchoTimeout,
                                     std::max(settings.timeout, std::chrono::milliseconds(1))});
  std::unique_ptr<Pinger> pinger = NewPinger();
  pinger->Size = settings.packetSize;
  pinger->MaxRTT = std::chrono::duration_cast<Duration>(echoTimeout);
  applySocketSettings(settings, pinger.get());
  pinger->AddIPAddr(std::make_shared<const IPAddress>(*ip));
  Duration rtt{-1};
  Pinger* p = pinger.get();
  pinger->OnRecv = [&rtt, p](const IPAddress&, Duration d) {
    rtt = d;
    // The one target answered: no need to wait out the window. A reply without a round
    // trip belongs to an earlier echo; the library reports one reply per cycle, so this
    // echo's own is not seen either way.
    if (d.count() > 0) p->Stop();
  };
  std::vector<double> rtts;
  int sent = 0;
  std::string cycleError;
  while (sent < kProbeEchoes && Clock::now() - start + echoTimeout <= budget) {
    rtt = Duration{-1};
    const Error e = pinger->Run();
    ++sent;
    if (e && cycleError.empty()) cycleError = e.Text();
    // A reply without a round trip belongs to an earlier echo: not this one's answer.
    if (rtt.count() > 0) rtts.push_back(std::chrono::duration<double>(rtt).count());
  }
  if (!cycleError.empty())
    logMessage(LogLevel::kDebug, "probe failed", {{"target", target}, {"err", cycleError}});
  const double duration = std::chrono::duration<double>(Clock::now() - start).count();

  std::string out;
  gauge(out, "probe_success", "Whether an echo request of the probe was answered.",
        rtts.empty() ? 0 : 1);
  gauge(out, "probe_duration_seconds", "How long the probe took, in seconds.", duration);
  gauge(out, "probe_ip_protocol", "The IP version of the address probed.",
        ip->ip.size() == 4 ? 4 : 6);
  gauge(out, "probe_echoround_requests", "Echo requests the probe sent.", sent);
  gauge(out, "probe_echoround_replies", "Echo requests of the probe that were answered in time.",
        static_cast<double>(rtts.size()));
  if (!rtts.empty()) {
    double sum = 0;
    for (const double r : rtts) sum += r;
    const double mean = sum / static_cast<double>(rtts.size());
    appendFamilyHeader(out, "probe_icmp_duration_seconds", "gauge",
                       "The mean round trip of the probe's echoes, as phase \"rtt\".");
    out.append("probe_icmp_duration_seconds{phase=\"rtt\"} ");
    appendDouble(out, mean);
    out.push_back('\n');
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
  HttpReply r;
  r.contentType = std::string(kExpositionContentType);
  r.body = std::move(out);
  return r;
}

}  // namespace echoround::exporter
