// The /metrics body in the text format, written piece by piece from the groups'
// snapshots, and the exporter's own families.
#include "exporter/scrape/metrics_body.h"

#include "exporter/base/exposition.h"
#include "exporter/scrape/revision.h"

namespace echoround::exporter {
namespace {

constexpr double kNanosPerSecond = 1e9;

std::uint64_t load(const std::atomic<std::uint64_t>& a) {
  return a.load(std::memory_order_relaxed);
}

// name{labels} value
void sample(std::string& out, std::string_view name, std::string_view labels) {
  out.append(name);
  out.push_back('{');
  out.append(labels);
  out.append("} ");
}

// The compiler that built the exporter, as "gcc 12.2.0" or "clang 14.0.6".
std::string compilerText() {
#if defined(__clang__)
  return "clang " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
         std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  return std::string("gcc ") + __VERSION__;
#else
  return "unknown";
#endif
}

void header(std::string& out, const FamilyText& f) {
  appendFamilyHeader(out, f.name, f.type, f.help);
}

}  // namespace

const FamilyText kBuildInfoText = {
    "echoround_build_info", "gauge",
    "A metric with a constant 1 labelled by the exporter's version, the source revision it "
    "was built from and the compiler."};

const std::string& buildInfoLabels() {
  static const std::string kLabels = labelPairs({{"compiler", compilerText()},
                                                 {"revision", kExporterRevision},
                                                 {"version", ECHOROUND_EXPORTER_VERSION}});
  return kLabels;
}
const FamilyText kReloadOkText = {"echoround_config_last_reload_successful", "gauge",
                                  "Whether the last configuration (re)load succeeded."};
const FamilyText kReloadTimeText = {"echoround_config_last_reload_success_timestamp_seconds",
                                    "gauge", "Time of the last successful configuration (re)load."};
const FamilyText kDroppedText = {
    "echoround_dropped_packets_total", "counter",
    "Packets the group's sockets received but did not count as a reply, by reason: "
    "not_target (from an address the group does not ping; on raw sockets this includes "
    "the replies of other groups and pingers of the host), not_echo_reply (ICMP "
    "messages from a target that are not an echo reply of its protocol; ICMP errors "
    "such as destination unreachable are filtered out before and never count here), "
    "duplicate (a second reply, or one "
    "not the target's own), unreadable (too short), left_queued (arrived after the "
    "timeout, or not processed by the end of the cycle: late replies, or a host too "
    "busy to read them)."};
const FamilyText kFailuresText = {"echoround_cycle_failures_total", "counter",
                                  "Ping cycles of the group that failed, by the kind of error: "
                                  "permission, socket, read, invalid_argument, encode or other. "
                                  "The log and the landing page give the error's text."};
const FamilyText kResolveFailuresText = {"echoround_resolve_failures_total", "counter",
                                         "Failed lookups of a configured host name."};
const FamilyText kRequestsText = {"echoround_requests_total", "counter",
                                  "Echo requests sent to the target, one per cycle."};
const FamilyText kRepliesText = {
    "echoround_replies_total", "counter",
    "Cycles in which the target's own reply came within the timeout; each has its round "
    "trip in echoround_rtt_seconds."};
const FamilyText kLateText = {
    "echoround_late_replies_total", "counter",
    "Cycles in which the target brought only echo replies that were not its own for that "
    "cycle: a late answer to an earlier request (slower than the timeout), or another "
    "pinger's. They are not replies: no round trip, not in echoround_replies_total. A "
    "series appears with its first late reply."};
const FamilyText kDuplicatesText = {
    "echoround_duplicate_replies_total", "counter",
    "Echo replies that repeated the target's own reply to a request of the same cycle "
    "(ping's DUP!): the host or the path sent it more than once. Not counted as "
    "replies. A series appears with its first duplicate."};
const FamilyText* const kCounterTexts[kCounterValues] = {&kRequestsText, &kRepliesText, &kLateText};
const FamilyText kRTTText = {"echoround_rtt_seconds", "histogram",
                             "Round-trip times of the target's echo replies."};
const FamilyText kHopLimitText = {
    "echoround_reply_hop_limit", "gauge",
    "The TTL (IPv4) or hop limit (IPv6) of the target's last reply: its sender's initial "
    "value less the hops on the way back. For groups with reply_hop_limit; a series "
    "appears with the target's first reply."};
const FamilyText* const kTargetFamilyTexts[SeriesCursor::kDone] = {
    &kRequestsText, &kRepliesText, &kLateText, &kDuplicatesText, &kHopLimitText, &kRTTText};

const std::vector<GroupFamily> kGroupFamilies = {
    {"echoround_targets", "gauge", "Addresses the group pings.", true,
     [](const GroupSnapshot& g) { return static_cast<double>(g.pinged); }},
    {"echoround_cycles_total", "counter", "Ping cycles the group ran.", true,
     [](const GroupSnapshot& g) { return static_cast<double>(load(g.stats->cycles)); }},
    {"echoround_group_last_cycle_ok", "gauge",
     "1 when the group's last ping cycle ran without error; 0 when it failed (the kind in "
     "echoround_cycle_failures_total, the text in the log), before its first cycle has "
     "ended, and while the group has no address to ping.",
     true,
     [](const GroupSnapshot& g) {
       return g.pinged > 0 && g.stats->lastCycleOk.load(std::memory_order_relaxed) ? 1.0 : 0.0;
     }},
    {"echoround_cycle_overruns_total", "counter",
     "Ping cycles that lasted longer than the group's interval.", true,
     [](const GroupSnapshot& g) { return static_cast<double>(load(g.stats->overruns)); }},
    {"echoround_cycle_duration_seconds", "gauge",
     "Duration of the group's last ping cycle: the send step and the timeout window.", false,
     [](const GroupSnapshot& g) {
       return static_cast<double>(g.stats->lastCycleNs.load()) / kNanosPerSecond;
     }},
    {"echoround_send_duration_seconds", "gauge",
     "Duration of the send step of the group's last ping cycle.", false,
     [](const GroupSnapshot& g) {
       return static_cast<double>(g.stats->lastSendNs.load()) / kNanosPerSecond;
     }},
    {"echoround_interval_seconds", "gauge", "The group's cycle interval.", false,
     [](const GroupSnapshot& g) { return static_cast<double>(g.interval.count()) / 1000; }},
    // Where replies went missing: a loss that neither of these two nor the left_queued
    // packets of echoround_dropped_packets_total shows was the network's.
    {"echoround_write_errors_total", "counter",
     "Echo requests whose write failed on this host (no route, a refused send): lost "
     "before the network. They count in echoround_requests_total without a reply.",
     true, [](const GroupSnapshot& g) { return static_cast<double>(load(g.stats->writeErrors)); }},
    {"echoround_kernel_drops_total", "counter",
     "Datagrams the kernel dropped at the group's sockets for lack of receive buffer "
     "space: replies lost on this host, not in the network (raise net.core.rmem_max). "
     "Raw sockets may count other ICMP datagrams of the host too.",
     true, [](const GroupSnapshot& g) { return static_cast<double>(load(g.stats->kernelDrops)); }},
    {"echoround_foreign_replies_total", "counter",
     "Cycles of a target that brought only echo replies of another cycle (a late reply "
     "to an earlier request, or another pinger's): the group's sum of "
     "echoround_late_replies_total. Not counted as replies.",
     true,
     [](const GroupSnapshot& g) { return static_cast<double>(load(g.stats->foreignReplies)); }},
};

ScrapeBody::ScrapeBody(std::shared_ptr<const BodyFigures> figures, ProcessStatus status, bool native)
    : figures_(std::move(figures)), groups_(figures_->groups()), status_(status), cursor_(*figures_, native) {}

std::shared_ptr<const BodyFigures> ScrapeBody::unbounded(
    const std::vector<std::shared_ptr<const GroupSnapshot>>& groups) {
  return BodyMemory::unbounded().Take(groups, "", 0);
}

bool ScrapeBody::Next(std::string& out, std::size_t want) {
  const std::size_t goal = out.size() + want;
  if (!started_) {
    head(out);
    started_ = true;
  }
  while (out.size() < goal && cursor_.family() != SeriesCursor::kDone) step(out);
  return cursor_.family() != SeriesCursor::kDone;
}

MetricsBody::MetricsBody(std::shared_ptr<const BodyFigures> figures, ProcessStatus status)
    : ScrapeBody(std::move(figures), status, false) {}

MetricsBody::MetricsBody(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups,
                         ProcessStatus status)
    : MetricsBody(unbounded(groups), status) {}

void MetricsBody::head(std::string& out) {
  appendFamilyHeader(out, kBuildInfoText.name, kBuildInfoText.type, kBuildInfoText.help);
  out.append("echoround_build_info{").append(buildInfoLabels()).append("} 1\n");
  if (status_.process) appendProcessMetrics(out, *status_.process);
  header(out, kReloadOkText);
  out.append("echoround_config_last_reload_successful ");
  out.append(status_.lastReloadOk ? "1\n" : "0\n");
  header(out, kReloadTimeText);
  out.append("echoround_config_last_reload_success_timestamp_seconds ");
  appendDouble(out, status_.lastReloadSuccessSeconds);
  out.push_back('\n');

  for (const GroupFamily& f : kGroupFamilies) {
    if (groups_.empty()) break;
    appendFamilyHeader(out, f.name, f.type, f.help);
    for (const auto& g : groups_) {
      sample(out, f.name, g->labels);
      appendSampleValue(out, f.value(*g), f.integer);
      out.push_back('\n');
    }
  }

  if (!groups_.empty()) {
    header(out, kDroppedText);
    for (const auto& g : groups_) {
      for (int r = 0; r < kDropReasons; ++r) {
        out.append("echoround_dropped_packets_total{");
        out.append(g->labels);
        out.append(",reason=\"");
        out.append(kDropReasonLabels[r]);
        out.append("\"} ");
        appendUint(out, load(g->stats->dropped[r]));
        out.push_back('\n');
      }
    }
  }

  bool failures = false;
  for (const auto& g : groups_) {
    for (const auto& [kind, count] : g->stats->failures()) {
      if (!failures) {
        header(out, kFailuresText);
        failures = true;
      }
      out.append("echoround_cycle_failures_total{");
      out.append(g->labels);
      out.append(",error=\"");
      appendLabelValue(out, kind);
      out.append("\"} ");
      appendUint(out, count);
      out.push_back('\n');
    }
  }

  bool names = false;
  for (const auto& g : groups_) {
    for (const NameInfo& n : g->names) {
      if (!names) {
        header(out, kResolveFailuresText);
        names = true;
      }
      sample(out, "echoround_resolve_failures_total", n.labels);
      appendUint(out, load(n.state->failures));
      out.push_back('\n');
    }
  }
  startFamily(out);
}

void MetricsBody::series(std::string& out) {
  const GroupSnapshot& g = cursor_.group();
  const std::size_t index = cursor_.index();
  if (cursor_.family() == SeriesCursor::kHopLimit) {
    // The target's own labels, whatever series its counters make.
    labels_.clear();
    g.appendLabels(labels_, index);
    sample(out, kHopLimitText.name, labels_);
    appendUint(out, cursor_.count());
    out.push_back('\n');
    return;
  }
  if (cursor_.family() != SeriesCursor::kRTT) {
    // The counters and the duplicates.
    sample(out, kTargetFamilyTexts[cursor_.family()]->name, g.counterLabels(index, labels_));
    appendUint(out, cursor_.count());
    out.push_back('\n');
    return;
  }
  const std::string_view labels = g.histogramLabels(index, labels_);
  const Buckets& b = *g.buckets;
  const std::uint64_t* row = cursor_.roundTrips();
  std::uint64_t cumulative = 0;
  // The count is the sum of the buckets, so that the +Inf bucket and the count agree.
  for (std::size_t i = 0; i < b.seconds.size() + 1; ++i) {
    cumulative += row[1 + i];
    out.append("echoround_rtt_seconds_bucket{");
    out.append(labels);
    out.append(b.leSuffix[i]);
    appendUint(out, cumulative);
    out.push_back('\n');
  }
  out.append("echoround_rtt_seconds_sum{");
  out.append(labels);
  out.append("} ");
  appendDouble(out, static_cast<double>(row[0]) / kNanosPerSecond);
  out.append("\nechoround_rtt_seconds_count{");
  out.append(labels);
  out.append("} ");
  appendUint(out, cumulative);
  out.push_back('\n');
}

void MetricsBody::startFamily(std::string& out) {
  while (cursor_.family() != SeriesCursor::kDone && !cursor_.any(cursor_.family())) cursor_.SkipFamily();
  if (cursor_.family() != SeriesCursor::kDone) header(out, *kTargetFamilyTexts[cursor_.family()]);
}

void MetricsBody::step(std::string& out) {
  if (cursor_.Next()) {
    series(out);
  } else {
    startFamily(out);
  }
}

std::string metricsText(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups,
                        ProcessStatus status) {
  MetricsBody body(groups, status);
  std::string out;
  while (body.Next(out, 1 << 16)) {
  }
  return out;
}

}  // namespace echoround::exporter
