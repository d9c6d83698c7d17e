#include "exporter/tests/proto_reference.h"

#include <google/protobuf/io/coded_stream.h>
#include <io/prometheus/client/metrics.pb.h>

#include "exporter/base/exposition.h"
#include "exporter/scrape/metrics_body.h"
#include "exporter/scrape/metrics_proto.h"

namespace echoround::exporter {
namespace {

namespace pb = io::prometheus::client;

void setLabels(pb::Metric& m, std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  parseLabelPairs(text, pairs);
  for (auto& [name, value] : pairs) {
    pb::LabelPair* l = m.add_label();
    l->set_name(std::move(name));
    l->set_value(std::move(value));
  }
}

// Called after setLabels, so the extra label comes last; the order shows in the bytes.
void addLabel(pb::Metric& m, const char* name, std::string_view value) {
  pb::LabelPair* l = m.add_label();
  l->set_name(name);
  l->set_value(std::string(value));
}

void startFamily(pb::MetricFamily& f, const char* name, const char* help, pb::MetricType type) {
  // The object is reused, so without this the metrics of the family before would be written again
  // under the new name.
  f.Clear();
  f.set_name(name);
  f.set_help(help);
  f.set_type(type);
}

void appendDelimited(std::string& out, const pb::MetricFamily& f) {
  // A family without series leaves no trace in the body, not even its name and help.
  if (f.metric_size() == 0) return;
  const std::string bytes = f.SerializeAsString();
  // A varint carries 7 bits a byte, so 64 bits need at most 10; a message of 300 bytes gets a
  // prefix of 2.
  std::uint8_t prefix[10];
  const std::uint8_t* end =
      google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(bytes.size(), prefix);
  out.append(reinterpret_cast<const char*>(prefix), static_cast<std::size_t>(end - prefix));
  out.append(bytes);
}

// Turns the counts of consecutive keys from n.first into spans and deltas. The sample count is
// added up from these same counts and the zero bucket, so it agrees with the buckets; the sample
// sum is left to the caller.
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
    // Up to two empty buckets are bridged within a span: from key 4 to 7 the gap is 7 - 4 - 1 = 2
    // and is filled, while key 8 opens a new span.
    if (span != nullptr && key - lastKey - 1 <= 2) {
      for (int k = lastKey + 1; k < key; ++k) {
        // The first filler takes the running value down to 0; a second one adds a delta of 0.
        h.add_positive_delta(-previous);
        previous = 0;
      }
      span->set_length(span->length() + static_cast<std::uint32_t>(key - lastKey));
    } else {
      const bool firstSpan = span == nullptr;
      span = h.add_positive_span();
      // The first offset is the key itself, later ones the empty buckets skipped since the last
      // span: key 10 after key 4 gives 5.
      span->set_offset(firstSpan ? key : key - lastKey - 1);
      span->set_length(1);
    }
    // Deltas run on across spans, so previous is not reset when one opens. Counts 2, 1, 0, 0, 1
    // become 2, -1, -1, 0, 1.
    h.add_positive_delta(static_cast<std::int64_t>(c) - previous);
    previous = static_cast<std::int64_t>(c);
    lastKey = key;
  }
  // With nothing outside the zero bucket an empty span is still written, which proto_test.cc
  // requires of a native histogram.
  if (span == nullptr) {
    span = h.add_positive_span();
    span->set_offset(0);
    span->set_length(0);
  }
  h.set_sample_count(count);
}

}  // namespace

std::string referenceProtoBody(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups,
                               const ProcessStatus& status) {
  std::string out;
  pb::MetricFamily f;
  startFamily(f, kBuildInfoText.name, kBuildInfoText.help, pb::GAUGE);
  setLabels(*f.add_metric(), buildInfoLabels());
  f.mutable_metric(0)->mutable_gauge()->set_value(1);
  appendDelimited(out, f);
  if (status.process) {
    forEachProcessFamily(*status.process, [&](const ProcessFamily& p, double v) {
      const bool isCounter = std::string_view(p.type) == "counter";
      startFamily(f, p.name, p.help, isCounter ? pb::COUNTER : pb::GAUGE);
      if (isCounter)
        f.add_metric()->mutable_counter()->set_value(v);
      else
        f.add_metric()->mutable_gauge()->set_value(v);
      appendDelimited(out, f);
    });
  }
  startFamily(f, kReloadOkText.name, kReloadOkText.help, pb::GAUGE);
  f.add_metric()->mutable_gauge()->set_value(status.lastReloadOk ? 1 : 0);
  appendDelimited(out, f);
  startFamily(f, kReloadTimeText.name, kReloadTimeText.help, pb::GAUGE);
  f.add_metric()->mutable_gauge()->set_value(status.lastReloadSuccessSeconds);
  appendDelimited(out, f);

  for (const GroupFamily& family : kGroupFamilies) {
    const bool isCounter = std::string_view(family.type) == "counter";
    startFamily(f, family.name, family.help, isCounter ? pb::COUNTER : pb::GAUGE);
    for (const auto& g : groups) {
      pb::Metric* m = f.add_metric();
      setLabels(*m, g->labels);
      if (isCounter)
        m->mutable_counter()->set_value(family.value(*g));
      else
        m->mutable_gauge()->set_value(family.value(*g));
    }
    appendDelimited(out, f);
  }
  startFamily(f, kDroppedText.name, kDroppedText.help, pb::COUNTER);
  for (const auto& g : groups) {
    for (int r = 0; r < kDropReasons; ++r) {
      pb::Metric* m = f.add_metric();
      setLabels(*m, g->labels);
      addLabel(*m, "reason", kDropReasonLabels[r]);
      m->mutable_counter()->set_value(static_cast<double>(g->stats->dropped[r].load()));
    }
  }
  appendDelimited(out, f);
  startFamily(f, kFailuresText.name, kFailuresText.help, pb::COUNTER);
  for (const auto& g : groups) {
    for (const auto& [kind, count] : g->stats->failures()) {
      pb::Metric* m = f.add_metric();
      setLabels(*m, g->labels);
      addLabel(*m, "error", kind);
      m->mutable_counter()->set_value(static_cast<double>(count));
    }
  }
  appendDelimited(out, f);
  startFamily(f, kResolveFailuresText.name, kResolveFailuresText.help, pb::COUNTER);
  for (const auto& g : groups) {
    for (const NameInfo& n : g->names) {
      pb::Metric* m = f.add_metric();
      setLabels(*m, n.labels);
      m->mutable_counter()->set_value(static_cast<double>(n.state->failures.load()));
    }
  }
  appendDelimited(out, f);

  std::vector<std::unique_ptr<GroupFigures>> values;
  for (const auto& g : groups) values.push_back(std::make_unique<GroupFigures>(*g));
  const std::uint8_t* packed = nullptr;
  std::vector<std::uint64_t> row;
  NativeRead native;
  std::string labels;
  // The per-target families in messages of at most kMetricsPerMessage series.
  auto family = [&](const FamilyText& text, pb::MetricType type, auto seriesCount, auto add) {
    startFamily(f, text.name, text.help, type);
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
      for (std::size_t i = 0; i < seriesCount(*groups[gi]); ++i) {
        if (static_cast<std::size_t>(f.metric_size()) == kMetricsPerMessage) {
          appendDelimited(out, f);
          startFamily(f, text.name, text.help, type);
        }
        add(*groups[gi], *values[gi], i);
      }
    }
    appendDelimited(out, f);
  };
  for (std::size_t column = 0; column < kCounterValues; ++column) {
    family(*kCounterTexts[column], pb::COUNTER, [](const GroupSnapshot& g) { return g.counterCount(); },
           [&](const GroupSnapshot& g, const GroupFigures& v, std::size_t i) {
             std::uint64_t counters[kCounterValues];
             v.counterRow(i, counters);
             if (!counterWritten(counters, column)) return;
             pb::Metric* m = f.add_metric();
             setLabels(*m, g.counterLabels(i, labels));
             m->mutable_counter()->set_value(static_cast<double>(counters[column]));
           });
  }
  // The duplicates as the snapshot has them, where there were some.
  family(kDuplicatesText, pb::COUNTER, [](const GroupSnapshot& g) { return g.counterCount(); },
         [&](const GroupSnapshot& g, const GroupFigures&, std::size_t i) {
           const std::uint64_t n = g.counters != CounterSeries::kTarget ? g.counterSeries[i].state->duplicates.load()
                                                                         : g.targets->duplicates(i);
           if (n == 0) return;
           pb::Metric* m = f.add_metric();
           setLabels(*m, g.counterLabels(i, labels));
           m->mutable_counter()->set_value(static_cast<double>(n));
         });
  family(kRTTText, pb::HISTOGRAM, [](const GroupSnapshot& g) { return g.histogramCount(); },
         [&](const GroupSnapshot& g, const GroupFigures& v, std::size_t i) {
           pb::Metric* m = f.add_metric();
           setLabels(*m, g.histogramLabels(i, labels));
           if (i == 0) packed = v.roundTrips();
           row.assign(g.buckets->seconds.size() + 2, 0);
           packed = unpackRoundTrips(packed, &row[0], &row[1], g.buckets->seconds.size() + 1, &native);
           pb::Histogram& h = *m->mutable_histogram();
           nativeHistogram(h, g.buckets->native, native);
           h.set_sample_sum(static_cast<double>(row[0]) / 1e9);
           if (g.buckets->classicInProtobuf) {
             std::uint64_t cumulative = 0;
             for (std::size_t b = 0; b < g.buckets->seconds.size(); ++b) {
               cumulative += row[1 + b];
               pb::Bucket* bucket = h.add_bucket();
               bucket->set_cumulative_count(cumulative);
               bucket->set_upper_bound(g.buckets->seconds[b]);
             }
           }
         });
  return out;
}

}  // namespace echoround::exporter
