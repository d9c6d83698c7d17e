#include "exporter/metrics_body.h"

#include <malloc.h>

#include "exporter/exposition.h"
#include "exporter/revision.h"

namespace echoround::exporter {
namespace {

constexpr double kNanosPerSecond = 1e9;

// A scrape of this many targets or more gives its memory back when it ends: the copy of
// the figures and the text buffers were made on the connection's thread, whose heap
// would otherwise keep them resident (some 25 MB at 2^20 targets).
constexpr std::size_t kTrimAfterScrape = 1 << 16;

// Relaxed: the value is read whole, but the load says nothing about the order of other loads.
// Where two counters must agree with each other, the code below relies on acquire loads instead.
std::uint64_t load(const std::atomic<std::uint64_t>& a) {
  return a.load(std::memory_order_relaxed);
}

// name{labels} value
void sample(std::string& out, std::string_view name, std::string_view labels) {
  // Nothing is escaped here: the labels must arrive as finished name="value" pairs joined by
  // commas, without the braces.
  out.append(name);
  out.push_back('{');
  out.append(labels);
  out.append("} ");
}

struct FamilyText {
  const char* name;
  const char* type;
  const char* help;
};

constexpr FamilyText kRequestsText = {"echoround_requests_total", "counter",
                                  "Echo requests sent to the target, one per cycle."};
constexpr FamilyText kRepliesText = {
    "echoround_replies_total", "counter",
    "Cycles in which the target's own reply came within the timeout; each has its round "
    "trip in echoround_rtt_seconds."};
constexpr FamilyText kLateText = {
    "echoround_late_replies_total", "counter",
    "Cycles in which the target brought only echo replies that were not its own for that "
    "cycle: a late answer to an earlier request (slower than the timeout), or another "
    "pinger's. They are not replies: no round trip, not in echoround_replies_total."};
constexpr FamilyText kRTTText = {"echoround_rtt_seconds", "histogram",
                             "Round-trip times of the target's echo replies."};

// The compiler that built the exporter, as "gcc 12.2.0" or "clang 14.0.6".
std::string compilerText() {
#if defined(__clang__)
  // Clang defines __GNUC__ as well, so it has to be tested first, or a clang build would call
  // itself gcc.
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

MetricsBody::MetricsBody(std::vector<std::shared_ptr<const GroupSnapshot>> groups,
                         ProcessStatus status)
    : groups_(std::move(groups)), status_(status) {
  // The figures of every target, read at once: the families are written one after the
  // other, and a cycle that ends meanwhile would otherwise show in the replies but not
  // in the requests already written.
  values_.resize(groups_.size());
  for (std::size_t gi = 0; gi < groups_.size(); ++gi) {
    const GroupSnapshot& g = *groups_[gi];
    anyTarget_ = anyTarget_ || g.size() > 0;
    const TargetTable& table = *g.targets;
    targets_ += table.size();
    Figures& f = values_[gi];
    f.stride = TargetTable::kFirstBucket + table.bucketCount();
    if (table.wide()) {
      f.wide.assign(g.size() * f.stride, 0);
    } else {
      f.narrow.assign(g.size() * f.stride, 0);
    }
    f.rttSum.assign(g.size(), 0);
    auto put = [&](std::size_t i, std::size_t k) {
      const std::uint64_t v = table.count(i, k);
      if (table.wide()) {
        f.wide[i * f.stride + k] = v;
      } else {
        f.narrow[i * f.stride + k] = static_cast<std::uint32_t>(v);
      }
    };
    for (std::size_t ti = 0; ti < g.size(); ++ti) {
      if (!table.pinged(ti)) continue;
      // Replies first: the prober counts the request first, so a read between the two
      // never shows more replies than requests.
      put(ti, TargetTable::kReplies);
      put(ti, TargetTable::kLate);
      for (std::size_t b = 0; b < table.bucketCount(); ++b) put(ti, TargetTable::kFirstBucket + b);
      f.rttSum[ti] = table.rttSumNs(ti);
      put(ti, TargetTable::kRequests);
    }
  }
}

MetricsBody::~MetricsBody() {
  const bool large = targets_ >= kTrimAfterScrape;
  values_.clear();
  values_.shrink_to_fit();
  if (large) malloc_trim(0);
}

void MetricsBody::head(std::string& out) const {
  appendFamilyHeader(out, "echoround_build_info", "gauge",
                     "A metric with a constant 1 labelled by the exporter's version, the "
                     "source revision it was built from and the compiler.");
  static const std::string kBuildLabels = labelPairs({{"compiler", compilerText()},
                                                      {"revision", kExporterRevision},
                                                      {"version", ECHOROUND_EXPORTER_VERSION}});
  out.append("echoround_build_info{").append(kBuildLabels).append("} 1\n");
  if (status_.process) appendProcessMetrics(out, *status_.process);
  appendFamilyHeader(out, "echoround_config_last_reload_successful", "gauge",
                     "Whether the last configuration (re)load succeeded.");
  out.append("echoround_config_last_reload_successful ");
  out.append(status_.lastReloadOk ? "1\n" : "0\n");
  appendFamilyHeader(out, "echoround_config_last_reload_success_timestamp_seconds", "gauge",
                     "Time of the last successful configuration (re)load.");
  out.append("echoround_config_last_reload_success_timestamp_seconds ");
  appendDouble(out, status_.lastReloadSuccessSeconds);
  out.push_back('\n');

  struct GroupFamily {
    FamilyText text;
    void (*value)(std::string&, const GroupSnapshot&);
  };
  static const GroupFamily kGroupFamilies[] = {
      {{"echoround_targets", "gauge", "Addresses the group pings."},
       [](std::string& o, const GroupSnapshot& g) { appendUint(o, g.pinged); }},
      {{"echoround_cycles_total", "counter", "Ping cycles the group ran."},
       [](std::string& o, const GroupSnapshot& g) { appendUint(o, load(g.stats->cycles)); }},
      {{"echoround_group_last_cycle_ok", "gauge",
        "1 when the group's last ping cycle ran without error; 0 when it failed (the kind in "
        "echoround_cycle_failures_total, the text in the log), before its first cycle has "
        "ended, and while the group has no address to ping."},
       [](std::string& o, const GroupSnapshot& g) {
         o.push_back(g.pinged > 0 && g.stats->lastCycleOk.load(std::memory_order_relaxed) ? '1' : '0');
       }},
      {{"echoround_cycle_overruns_total", "counter",
        "Ping cycles that lasted longer than the group's interval."},
       [](std::string& o, const GroupSnapshot& g) { appendUint(o, load(g.stats->overruns)); }},
      {{"echoround_cycle_duration_seconds", "gauge",
        "Duration of the group's last ping cycle: the send step and the timeout window."},
       [](std::string& o, const GroupSnapshot& g) {
         appendDouble(o, static_cast<double>(g.stats->lastCycleNs.load()) / kNanosPerSecond);
       }},
      {{"echoround_send_duration_seconds", "gauge",
        "Duration of the send step of the group's last ping cycle."},
       [](std::string& o, const GroupSnapshot& g) {
         appendDouble(o, static_cast<double>(g.stats->lastSendNs.load()) / kNanosPerSecond);
       }},
      {{"echoround_interval_seconds", "gauge", "The group's cycle interval."},
       [](std::string& o, const GroupSnapshot& g) {
         appendDouble(o, static_cast<double>(g.interval.count()) / 1000);
       }},
      // Where replies went missing: a loss that neither of these two nor the
      // left_queued packets of echoround_dropped_packets_total shows was the network's.
      {{"echoround_write_errors_total", "counter",
        "Echo requests whose write failed on this host (no route, a refused send): lost "
        "before the network. They count in echoround_requests_total without a reply."},
       [](std::string& o, const GroupSnapshot& g) { appendUint(o, load(g.stats->writeErrors)); }},
      {{"echoround_kernel_drops_total", "counter",
        "Datagrams the kernel dropped at the group's sockets for lack of receive buffer "
        "space: replies lost on this host, not in the network (raise net.core.rmem_max). "
        "Raw sockets may count other ICMP datagrams of the host too."},
       [](std::string& o, const GroupSnapshot& g) { appendUint(o, load(g.stats->kernelDrops)); }},
      {{"echoround_foreign_replies_total", "counter",
        "Cycles of a target that brought only echo replies of another cycle (a late reply "
        "to an earlier request, or another pinger's): the group's sum of "
        "echoround_late_replies_total. Not counted as replies."},
       [](std::string& o, const GroupSnapshot& g) {
         appendUint(o, load(g.stats->foreignReplies));
       }},
  };
  for (const GroupFamily& f : kGroupFamilies) {
    if (groups_.empty()) break;
    header(out, f.text);
    for (const auto& g : groups_) {
      sample(out, f.text.name, g->labels);
      f.value(out, *g);
      out.push_back('\n');
    }
  }

  if (!groups_.empty()) {
    appendFamilyHeader(
        out, "echoround_dropped_packets_total", "counter",
        "Packets the group's sockets received but did not count as a reply, by reason: "
        "not_target (from an address the group does not ping; on raw sockets this includes "
        "the replies of other groups and pingers of the host), not_echo_reply (ICMP "
        "messages from a target that are not an echo reply of its protocol; ICMP errors "
        "such as destination unreachable are filtered out before and never count here), "
        "duplicate (a second reply, or one "
        "not the target's own), unreadable (too short), left_queued (arrived after the "
        "timeout, or not processed by the end of the cycle: late replies, or a host too "
        "busy to read them).");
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
        appendFamilyHeader(out, "echoround_cycle_failures_total", "counter",
                           "Ping cycles of the group that failed, by the kind of error: "
                           "permission, socket, read, invalid_argument, encode or other. "
                           "The log and the landing page give the error's text.");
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
        appendFamilyHeader(out, "echoround_resolve_failures_total", "counter",
                           "Failed lookups of a configured host name.");
        names = true;
      }
      sample(out, "echoround_resolve_failures_total", n.labels);
      appendUint(out, load(n.state->failures));
      out.push_back('\n');
    }
  }
}

void MetricsBody::target(std::string& out, std::size_t index) {
  const GroupSnapshot& g = *groups_[group_];
  const Buckets& b = *g.buckets;
  // The target's labels once for all its lines.
  labels_.clear();
  g.appendLabels(labels_, index);
  // name{labels} value
  auto sample = [&](std::string_view name) {
    out.append(name);
    out.push_back('{');
    out.append(labels_);
    out.append("} ");
  };
  const std::size_t buckets = b.seconds.size() + 1;
  const Figures& f = values_[group_];
  switch (family_) {
    case kRequests:
      sample("echoround_requests_total");
      appendUint(out, f.get(index, TargetTable::kRequests));
      out.push_back('\n');
      break;
    case kReplies:
      sample("echoround_replies_total");
      appendUint(out, f.get(index, TargetTable::kReplies));
      out.push_back('\n');
      break;
    case kLate:
      sample("echoround_late_replies_total");
      appendUint(out, f.get(index, TargetTable::kLate));
      out.push_back('\n');
      break;
    case kRTT: {
      std::uint64_t cumulative = 0;
      // The count is the sum of the buckets, so that the +Inf bucket and the count agree.
      for (std::size_t i = 0; i < buckets; ++i) {
        cumulative += f.get(index, TargetTable::kFirstBucket + i);
        out.append("echoround_rtt_seconds_bucket{");
        out.append(labels_);
        out.append(b.leSuffix[i]);
        appendUint(out, cumulative);
        out.push_back('\n');
      }
      sample("echoround_rtt_seconds_sum");
      appendDouble(out, static_cast<double>(f.rttSum[index]) / kNanosPerSecond);
      out.push_back('\n');
      sample("echoround_rtt_seconds_count");
      appendUint(out, cumulative);
      out.push_back('\n');
      break;
    }
    default:
      break;
  }
}

bool MetricsBody::Next(std::string& out, std::size_t want) {
  const std::size_t goal = out.size() + want;
  while (out.size() < goal) {
    if (family_ == kDone) return false;
    if (family_ == kHead) {
      head(out);
      family_ = anyTarget_ ? kRequests : kDone;
      group_ = 0;
      target_ = 0;
      if (family_ == kRequests) header(out, kRequestsText);
      continue;
    }
    if (group_ == groups_.size()) {
      family_ = static_cast<Family>(family_ + 1);
      group_ = 0;
      target_ = 0;
      if (family_ == kReplies) header(out, kRepliesText);
      if (family_ == kLate) header(out, kLateText);
      if (family_ == kRTT) header(out, kRTTText);
      continue;
    }
    const GroupSnapshot& g = *groups_[group_];
    if (target_ == g.size()) {
      ++group_;
      target_ = 0;
      continue;
    }
    // A name without an address has its series too, with ip="" and nothing counted:
    // a target that never resolves shows as such, not as missing.
    target(out, target_);
    ++target_;
  }
  return family_ != kDone;
}

std::string metricsText(std::vector<std::shared_ptr<const GroupSnapshot>> groups,
                        ProcessStatus status) {
  MetricsBody body(std::move(groups), status);
  std::string out;
  // The body is empty because each call appends to the same string, including the last one, which
  // returns false; 1 << 16 asks for 64 KiB at a time.
  while (body.Next(out, 1 << 16)) {
  }
  return out;
}

}  // namespace echoround::exporter
