#include "exporter/metrics_proto.h"

#include <google/protobuf/io/coded_stream.h>
#include <io/prometheus/client/metrics.pb.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "exporter/exposition.h"

namespace echoround::exporter {
namespace {

namespace pb = io::prometheus::client;

constexpr double kNanosPerSecond = 1e9;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A media range of an Accept header: which of the two formats it names, and its quality.
enum class Format { kNone, kText, kProtobuf };
struct Range {
  Format format = Format::kNone;
  double q = 1;
};

Range rangeOf(std::string_view text) {
  Range r;
  std::string_view type = trim(text.substr(0, text.find(';')));
  bool proto = false, delimited = false, textVersion = true;
  for (std::size_t at = text.find(';'); at != std::string_view::npos;) {
    const std::size_t next = text.find(';', at + 1);
    const std::string_view param = trim(text.substr(at + 1, next == std::string_view::npos
                                                                ? std::string_view::npos
                                                                : next - at - 1));
    at = next;
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = trim(param.substr(0, eq));
    std::string_view value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (equalsNoCase(name, "q")) {
      double q = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
      r.q = ec == std::errc() && end == value.data() + value.size() && q >= 0 && q <= 1 ? q : 0;
    } else if (equalsNoCase(name, "proto")) {
      proto = value == "io.prometheus.client.MetricFamily";
    } else if (equalsNoCase(name, "encoding")) {
      delimited = value == "delimited";
    } else if (equalsNoCase(name, "version")) {
      textVersion = value == "0.0.4";
    }
  }
  if (equalsNoCase(type, "application/vnd.google.protobuf")) {
    if (proto && delimited) r.format = Format::kProtobuf;
  } else if ((equalsNoCase(type, "text/plain") && textVersion) || equalsNoCase(type, "text/*") ||
             type == "*/*") {
    r.format = Format::kText;
  }
  return r;
}

// The label pairs of |text| (a labelPairs() text) into |m|.
void setLabels(pb::Metric& m, std::string_view text,
               std::vector<std::pair<std::string, std::string>>& scratch) {
  parseLabelPairs(text, scratch);
  for (auto& [name, value] : scratch) {
    pb::LabelPair* l = m.add_label();
    l->set_name(std::move(name));
    l->set_value(std::move(value));
  }
}

void addLabel(pb::Metric& m, const char* name, std::string_view value) {
  pb::LabelPair* l = m.add_label();
  l->set_name(name);
  l->set_value(std::string(value));
}

void startFamily(pb::MetricFamily& f, const char* name, const char* help, pb::MetricType type) {
  f.Clear();
  f.set_name(name);
  f.set_help(help);
  f.set_type(type);
}

void startFamily(pb::MetricFamily& f, const FamilyText& t, pb::MetricType type) {
  startFamily(f, t.name, t.help, type);
}

// |f| as a length-delimited message at the end of |out|.
void appendDelimited(std::string& out, const pb::MetricFamily& f) {
  if (f.metric_size() == 0) return;
  const std::size_t size = f.ByteSizeLong();
  std::uint8_t prefix[10];
  const std::uint8_t* end = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(size, prefix);
  out.append(reinterpret_cast<const char*>(prefix), static_cast<std::size_t>(end - prefix));
  const std::size_t at = out.size();
  out.resize(at + size);
  f.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data() + at));
}

void gauge(pb::Metric& m, double v) { m.mutable_gauge()->set_value(v); }
void counter(pb::Metric& m, double v) { m.mutable_counter()->set_value(v); }

// A target's round trips as a native histogram: the buckets that hold something in
// spans, each bucket's count as the difference to the bucket before it in the message;
// up to two empty buckets between two full ones stay in the span (cheaper than a new
// span). A histogram without buckets has one empty span, so that it still reads as a
// native one.
void nativeHistogram(pb::Histogram& h, const NativeLayout& layout, const NativeRead& n) {
  h.set_schema(layout.schema());
  h.set_zero_threshold(layout.zeroThreshold());
  h.set_zero_count(n.zero);
  std::uint64_t count = n.zero;
  std::int64_t previous = 0;
  int lastKey = 0;
  pb::BucketSpan* span = nullptr;
  for (std::size_t i = 0; i < n.counts.size(); ++i) {
    const std::uint64_t c = n.counts[i];
    if (c == 0) continue;
    const int key = n.first + static_cast<int>(i);
    count += c;
    if (span != nullptr && key - lastKey - 1 <= 2) {
      for (int k = lastKey + 1; k < key; ++k) {
        h.add_positive_delta(-previous);
        previous = 0;
      }
      span->set_length(span->length() + static_cast<std::uint32_t>(key - lastKey));
    } else {
      const bool firstSpan = span == nullptr;
      span = h.add_positive_span();
      span->set_offset(firstSpan ? key : key - lastKey - 1);
      span->set_length(1);
    }
    h.add_positive_delta(static_cast<std::int64_t>(c) - previous);
    previous = static_cast<std::int64_t>(c);
    lastKey = key;
  }
  if (span == nullptr) {
    span = h.add_positive_span();
    span->set_offset(0);
    span->set_length(0);
  }
  h.set_sample_count(count);
}

}  // namespace

MetricsProtoBody::MetricsProtoBody(std::vector<std::shared_ptr<const GroupSnapshot>> groups,
                                   ProcessStatus status)
    : groups_(std::move(groups)), status_(status), message_(std::make_unique<pb::MetricFamily>()) {
  values_.resize(groups_.size());
  for (std::size_t gi = 0; gi < groups_.size(); ++gi) {
    const GroupSnapshot& g = *groups_[gi];
    readGroupValues(g, values_[gi], true);
  }
}

MetricsProtoBody::~MetricsProtoBody() = default;

void MetricsProtoBody::head(std::string& out) {
  pb::MetricFamily& f = *message_;
  startFamily(f, kBuildInfoText, pb::GAUGE);
  pb::Metric* m = f.add_metric();
  setLabels(*m, buildInfoLabels(), labels_);
  gauge(*m, 1);
  appendDelimited(out, f);
  if (status_.process) {
    forEachProcessFamily(*status_.process, [&](const ProcessFamily& p, double v) {
      startFamily(f, p.name, p.help, std::string_view(p.type) == "counter" ? pb::COUNTER : pb::GAUGE);
      std::string_view(p.type) == "counter" ? counter(*f.add_metric(), v) : gauge(*f.add_metric(), v);
      appendDelimited(out, f);
    });
  }
  startFamily(f, kReloadOkText, pb::GAUGE);
  gauge(*f.add_metric(), status_.lastReloadOk ? 1 : 0);
  appendDelimited(out, f);
  startFamily(f, kReloadTimeText, pb::GAUGE);
  gauge(*f.add_metric(), status_.lastReloadSuccessSeconds);
  appendDelimited(out, f);

  for (const GroupFamily& family : kGroupFamilies) {
    const bool isCounter = std::string_view(family.type) == "counter";
    startFamily(f, family.name, family.help, isCounter ? pb::COUNTER : pb::GAUGE);
    for (const auto& g : groups_) {
      m = f.add_metric();
      setLabels(*m, g->labels, labels_);
      isCounter ? counter(*m, family.value(*g)) : gauge(*m, family.value(*g));
    }
    appendDelimited(out, f);
  }

  startFamily(f, kDroppedText, pb::COUNTER);
  for (const auto& g : groups_) {
    for (int r = 0; r < kDropReasons; ++r) {
      m = f.add_metric();
      setLabels(*m, g->labels, labels_);
      addLabel(*m, "reason", kDropReasonLabels[r]);
      counter(*m, static_cast<double>(g->stats->dropped[r].load(std::memory_order_relaxed)));
    }
  }
  appendDelimited(out, f);

  startFamily(f, kFailuresText, pb::COUNTER);
  for (const auto& g : groups_) {
    for (const auto& [kind, count] : g->stats->failures()) {
      m = f.add_metric();
      setLabels(*m, g->labels, labels_);
      addLabel(*m, "error", kind);
      counter(*m, static_cast<double>(count));
    }
  }
  appendDelimited(out, f);

  startFamily(f, kResolveFailuresText, pb::COUNTER);
  for (const auto& g : groups_) {
    for (const NameInfo& n : g->names) {
      m = f.add_metric();
      setLabels(*m, n.labels, labels_);
      counter(*m, static_cast<double>(n.state->failures.load(std::memory_order_relaxed)));
    }
  }
  appendDelimited(out, f);
}

void MetricsProtoBody::series(std::string& out) {
  pb::MetricFamily& f = *message_;
  if (family_ == kRTT)
    startFamily(f, kRTTText, pb::HISTOGRAM);
  else
    startFamily(f, *kCounterTexts[family_ - kRequests], pb::COUNTER);
  while (group_ < groups_.size() && static_cast<std::size_t>(f.metric_size()) < kMetricsPerMessage) {
    const GroupSnapshot& g = *groups_[group_];
    const GroupValues& v = values_[group_];
    if (series_ == (family_ == kRTT ? g.histogramCount() : g.counterCount())) {
      ++group_;
      series_ = 0;
      continue;
    }
    const std::size_t i = series_++;
    const auto column = static_cast<std::size_t>(family_ - kRequests);
    if (family_ != kRTT && !counterWritten(v.counterRow(i), column)) continue;
    const std::string_view labels =
        family_ == kRTT ? g.histogramLabels(i, seriesLabels_) : g.counterLabels(i, seriesLabels_);
    pb::Metric& m = *f.add_metric();
    setLabels(m, labels, labels_);
    if (family_ != kRTT) {
      counter(m, static_cast<double>(v.counterRow(i)[column]));
      continue;
    }
    const std::uint64_t* row = v.histogramRow(i);
    pb::Histogram& h = *m.mutable_histogram();
    nativeHistogram(h, g.buckets->native, v.native[i]);
    h.set_sample_sum(static_cast<double>(row[0]) / kNanosPerSecond);
    if (g.buckets->classicInProtobuf) {
      std::uint64_t cumulative = 0;
      for (std::size_t b = 0; b < g.buckets->seconds.size(); ++b) {
        cumulative += row[1 + b];
        pb::Bucket* bucket = h.add_bucket();
        bucket->set_cumulative_count(cumulative);
        bucket->set_upper_bound(g.buckets->seconds[b]);
      }
    }
  }
  appendDelimited(out, f);
  if (group_ == groups_.size()) {
    family_ = static_cast<Family>(family_ + 1);
    group_ = 0;
    series_ = 0;
  }
}

bool MetricsProtoBody::Next(std::string& out, std::size_t want) {
  const std::size_t goal = out.size() + want;
  while (out.size() < goal && family_ != kDone) {
    if (family_ == kHead) {
      head(out);
      family_ = kRequests;
      continue;
    }
    series(out);
  }
  return family_ != kDone;
}

bool acceptsProtobuf(std::string_view accept) {
  Range best;
  while (!accept.empty()) {
    const std::size_t comma = accept.find(',');
    const Range r = rangeOf(accept.substr(0, comma));
    if (r.format != Format::kNone && r.q > 0 && (best.format == Format::kNone || r.q > best.q))
      best = r;
    if (comma == std::string_view::npos) break;
    accept.remove_prefix(comma + 1);
  }
  return best.format == Format::kProtobuf;
}

}  // namespace echoround::exporter
