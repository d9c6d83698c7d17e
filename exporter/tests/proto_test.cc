// The protobuf exposition: the body read back with the schema's own classes next to the
// text body of the same moment.
#include "exporter/scrape/metrics_proto.h"

#include <google/protobuf/io/coded_stream.h>
#include <io/prometheus/client/metrics.pb.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "exporter/base/exposition.h"
#include "exporter/scrape/metrics_body.h"
#include "exporter/state/native_histogram.h"
#include "exporter/state/state.h"
#include "exporter/tests/proto_reference.h"
#include "exporter/tests/snapshot_builder.h"

namespace echoround::exporter {
namespace {

namespace pb = io::prometheus::client;

// A group of |n| targets with some round trips each, as a prober leaves it.
std::shared_ptr<GroupSnapshot> group(const std::string& name, int n, bool classic) {
  SnapshotBuilder b(name);
  b.Labels({{"site", "a\"b\n"}})
      .Histograms(std::make_shared<const Buckets>(std::vector<double>{0.0001, 0.001, 0.01},
                                                  NativeLayout(3, 1e-6), classic))
      .Host(HostInfo{"198.51.100.0/22", true, 0, nullptr, "", ""})
      .Host(HostInfo{"gw.example", false, 1, nullptr, "", ""});
  for (int i = 0; i < n; ++i) {
    b.Target(IPAddress{{198, 51, static_cast<std::uint8_t>(100 + i / 256), static_cast<std::uint8_t>(i % 256)}, ""},
             0, static_cast<std::uint32_t>(i));
  }
  // A name without an address: its series with ip="" and nothing counted.
  b.Target(IPAddress{}, 1, 0);
  auto g = b.Build(4);
  g->stats->recordCycle("listen: socket: operation not permitted", ErrorKind::kPermission);
  TargetTable& table = tableOf(g);
  for (int i = 0; i < n; ++i) {
    // i % 7 + 1 requests, i % 7 replies: round trips from 0.5 µs (zero) to 20 ms; every
    // fifth target one more request that brought a late reply.
    for (int k = 0; k <= i % 7; ++k)
      table.record(static_cast<std::size_t>(i), k == 0 ? Outcome::kLost : Outcome::kReply,
                   std::int64_t{500} << (2 * k), *g->buckets);
    if (i % 5 == 0) table.record(static_cast<std::size_t>(i), Outcome::kLate, 0, *g->buckets);
    ++g->pinged;
  }
  return g;
}

std::vector<pb::MetricFamily> decode(const std::string& body) {
  std::vector<pb::MetricFamily> out;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(body.data()),
                                            static_cast<int>(body.size()));
  while (in.CurrentPosition() < static_cast<int>(body.size())) {
    std::uint32_t size = 0;
    EXPECT_TRUE(in.ReadVarint32(&size));
    const auto limit = in.PushLimit(static_cast<int>(size));
    pb::MetricFamily f;
    EXPECT_TRUE(f.ParseFromCodedStream(&in));
    in.PopLimit(limit);
    out.push_back(std::move(f));
  }
  return out;
}

// A status with the process figures, so that their families are compared too.
ProcessStatus status() { return ProcessStatus{true, 2.5, ProcessFigures{1.25, 1 << 20, 1 << 24, 9, 1024, 1.7e9}}; }

std::string protoBody(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups,
                      std::size_t want) {
  MetricsProtoBody body(groups, status());
  std::string out;
  while (body.Next(out, want)) {
  }
  return out;
}

// The text form of a metric's labels, to look it up in the text body.
std::string labelText(const pb::Metric& m) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const pb::LabelPair& l : m.label()) pairs.emplace_back(l.name(), l.value());
  return labelPairs(pairs);
}

// The same figures as the text body, family by family and series by series; the round
// trips in native buckets whose counts add up, the classic ones beside them only where
// configured; many targets in several messages of one family.
TEST(MetricsProtoBody, CarriesWhatTheTextBodyCarries) {
  auto few = group("few", 5, true);
  // Hop limits for 3 of its targets, none for the others nor the name.
  few->hopLimits = std::make_shared<HopLimits>(few->size());
  for (std::size_t i = 0; i < 3; ++i) few->hopLimits->Set(i, 60 + static_cast<int>(i));
  const std::vector<std::shared_ptr<const GroupSnapshot>> groups = {
      group("many", static_cast<int>(kMetricsPerMessage) * 2 + 3, false), few};
  const std::string text = metricsText(groups, status());
  std::map<std::string, double> textSamples;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.rfind(' ');
    textSamples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }

  const std::string body = protoBody(groups, 1 << 16);
  EXPECT_EQ(protoBody(groups, 1), body);  // the same in small pieces
  std::map<std::string, int> messages;
  std::map<std::string, std::size_t> metrics;
  std::size_t compared = 0;
  for (const pb::MetricFamily& f : decode(body)) {
    ++messages[f.name()];
    metrics[f.name()] += static_cast<std::size_t>(f.metric_size());
    EXPECT_LE(static_cast<std::size_t>(f.metric_size()), kMetricsPerMessage) << f.name();
    EXPECT_NE(text.find("# HELP " + f.name() + " "), std::string::npos) << f.name();
    for (const pb::Metric& m : f.metric()) {
      const std::string series =
          m.label_size() == 0 ? f.name() : f.name() + "{" + labelText(m) + "}";
      if (f.type() == pb::COUNTER || f.type() == pb::GAUGE) {
        const double v = f.type() == pb::COUNTER ? m.counter().value() : m.gauge().value();
        ASSERT_EQ(textSamples.count(series), 1u) << series;
        EXPECT_EQ(textSamples[series], v) << series;
        ++compared;
        continue;
      }
      ASSERT_EQ(f.type(), pb::HISTOGRAM);
      const pb::Histogram& h = m.histogram();
      const std::string labels = labelText(m);
      EXPECT_EQ(h.sample_count(), textSamples["echoround_rtt_seconds_count{" + labels + "}"]) << labels;
      EXPECT_DOUBLE_EQ(h.sample_sum(), textSamples["echoround_rtt_seconds_sum{" + labels + "}"]) << labels;
      EXPECT_EQ(h.schema(), 3);
      EXPECT_EQ(h.zero_threshold(), 1e-6);
      // Deltas decode to positive counts that, with the zero bucket, make the count.
      std::uint64_t total = h.zero_count();
      std::int64_t bucket = 0;
      int length = 0;
      for (const pb::BucketSpan& s : h.positive_span()) length += static_cast<int>(s.length());
      EXPECT_EQ(length, h.positive_delta_size());
      for (const std::int64_t d : h.positive_delta()) {
        bucket += d;
        EXPECT_GE(bucket, 0);
        total += static_cast<std::uint64_t>(bucket);
      }
      EXPECT_EQ(total, h.sample_count()) << labels;
      EXPECT_GE(h.positive_span_size(), 1) << "a native histogram has a span, if empty";
      const bool classic = labels.find("group=\"few\"") != std::string::npos;
      ASSERT_EQ(h.bucket_size(), classic ? 3 : 0) << labels;
      for (const pb::Bucket& b : h.bucket()) {
        EXPECT_EQ(b.cumulative_count(),
                  textSamples["echoround_rtt_seconds_bucket{" + labels + ",le=\"" +
                              doubleText(b.upper_bound()) + "\"}"])
            << labels << " " << b.upper_bound();
      }
      ++compared;
    }
  }
  // Every text sample but the histograms' own lines has its protobuf twin.
  std::size_t textSeries = 0;
  for (const auto& [series, v] : textSamples)
    if (series.rfind("echoround_rtt_seconds_", 0) != 0) ++textSeries;
  const std::size_t targets = kMetricsPerMessage * 2 + 3 + 5 + 2;  // and a name each
  EXPECT_EQ(compared, textSeries + targets);
  // 1,034 targets in messages of up to 512 series, across the groups.
  EXPECT_EQ(messages["echoround_requests_total"], 3);
  // Late replies only for the targets that had one: 0, 5, ..., 1025 of "many", 0 of "few".
  EXPECT_EQ(metrics["echoround_late_replies_total"], 206u + 1u);
  EXPECT_EQ(messages["echoround_late_replies_total"], 1);
  EXPECT_EQ(messages["echoround_rtt_seconds"], 3);
  EXPECT_EQ(metrics["echoround_reply_hop_limit"], 3u);
  EXPECT_EQ(messages["echoround_cycle_failures_total"], 1);
  EXPECT_EQ(messages.count("echoround_resolve_failures_total"), 0u) << "no family without series";
  EXPECT_EQ(messages["process_resident_memory_bytes"], 1);
}

// The native buckets of one target: 1 ms twice, 1.08 ms (the next bucket at schema 3),
// two empty buckets, 1.45 ms, and far away 1 s: two spans.
TEST(MetricsProtoBody, SpansAndDeltas) {
  auto g = group("g", 0, false);
  auto cells = std::make_shared<TargetLayout>();
  cells->records.push_back(IPAddress{{192, 0, 2, 9}, ""});
  cells->host.push_back(0);
  cells->pos.push_back(9);
  auto table = std::make_shared<TargetTable>(cells, 4);
  for (const std::int64_t ns : {1000000, 1000000, 1080000, 1450000, 1000000000, 900})  // 900: zero
    table->record(0, Outcome::kReply, ns, *g->buckets);
  g->targets = table;
  g->pinged = 1;
  for (const pb::MetricFamily& f : decode(protoBody({g}, 1 << 16))) {
    if (f.name() != "echoround_rtt_seconds") continue;
    const pb::Histogram& h = f.metric(0).histogram();
    const NativeLayout layout(3, 1e-6);
    const int k = layout.keyOf(0.001);
    ASSERT_EQ(layout.keyOf(0.00108), k + 1);
    ASSERT_EQ(layout.keyOf(0.00145), k + 4);
    ASSERT_EQ(h.positive_span_size(), 2);
    EXPECT_EQ(h.positive_span(0).offset(), k);
    EXPECT_EQ(h.positive_span(0).length(), 5u);
    EXPECT_EQ(h.positive_span(1).offset(), layout.keyOf(1) - (k + 5));
    EXPECT_EQ(h.positive_span(1).length(), 1u);
    EXPECT_EQ(std::vector<std::int64_t>(h.positive_delta().begin(), h.positive_delta().end()),
              (std::vector<std::int64_t>{2, -1, -1, 0, 1, 0}));
    EXPECT_EQ(h.zero_count(), 1u);
    EXPECT_EQ(h.sample_count(), 6u);
    return;
  }
  FAIL() << "no histogram";
}

// A group whose series are aggregated: counters per prefix (some with late replies),
// the round trips in one histogram for the group or none.
std::shared_ptr<GroupSnapshot> aggregated(const std::string& name, HistogramSeries histogram) {
  auto g = group(name, 40, false);
  g->counters = CounterSeries::kPrefix;
  for (std::uint64_t p = 0; p < 3; ++p) {
    Aggregate a;
    a.labels = labelPairs({{"group", name}, {"prefix", "192.0.2." + std::to_string(64 * p) + "/26"},
                           {"site", "a\"b\n"}});
    a.state = std::make_shared<TargetState>(0);
    a.state->requests = 100 + p;
    a.state->replies = 90 + p;
    a.state->late = p == 1 ? 3 : 0;
    g->counterSeries.push_back(a);
  }
  g->histogram = histogram;
  if (histogram == HistogramSeries::kGroup) {
    g->groupHistogram = std::make_shared<TargetState>(g->buckets->seconds.size() + 1);
    for (const std::int64_t ns : {800LL, 40000LL, 41000LL, 2000000LL, 3000000000LL}) g->groupHistogram->observe(*g->buckets, ns);
  }
  return g;
}

// Two IPv6 targets, one with labels of its own that need escapes, a character of two
// bytes and a value too long for a length of one byte, whose round trips make gaps of
// every kind: a run, gaps of one to three empty buckets, a far bucket, the zero bucket;
// the other without any round trip; a name without an address, and one whose lookups
// failed.
std::shared_ptr<GroupSnapshot> gaps() {
  auto g = group("gaps", 0, true);
  g->hosts.push_back(HostInfo{"2001:db8::1", false, 2, nullptr, "",
                              labelPairs({{"note", std::string(300, 'n')},  // lengths of 2 bytes
                                          {"room", "\\\"\n\xc3\xa9"}, {"site", "a\"b\n"}})});
  g->hosts.push_back(HostInfo{"2001:db8::2", false, 3, nullptr, "", ""});
  auto layout = std::make_shared<TargetLayout>();
  for (std::uint8_t n = 1; n <= 2; ++n) {
    IPAddress a;
    a.ip = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, n};
    layout->records.push_back(a);
    layout->host.push_back(1u + n);
    layout->pos.push_back(0);
  }
  layout->records.emplace_back();  // the name
  layout->host.push_back(1);
  layout->pos.push_back(0);
  auto table = std::make_shared<TargetTable>(layout, g->buckets->seconds.size() + 1);
  const NativeLayout native(3, 1e-6);
  const int k = native.keyOf(0.001);
  for (const int key : {0, 0, 1, 3, 6, 10, 11, 60}) {
    const double seconds = std::exp2((k + key - 0.5) / 8);
    table->record(0, Outcome::kReply, static_cast<std::int64_t>(seconds * 1e9), *g->buckets);
  }
  table->record(0, Outcome::kReply, 500, *g->buckets);  // zero
  table->record(0, Outcome::kLate, 0, *g->buckets);
  table->record(0, Outcome::kLost, 0, *g->buckets);
  table->record(1, Outcome::kLost, 0, *g->buckets);
  g->targets = table;
  g->pinged = 2;
  NameInfo name;
  name.host = "gw.example";
  name.labels = labelPairs({{"group", "gaps"}, {"host", "gw.example"}});
  name.state = std::make_shared<NameState>();
  name.state->failures = 4;
  g->names.push_back(name);
  return g;
}

// Groups with duplicate replies: every other target of one of many targets (in two
// messages), and one prefix of an aggregated group.
std::vector<std::shared_ptr<const GroupSnapshot>> withDuplicates() {
  auto many = group("dups", static_cast<int>(kMetricsPerMessage) * 2, false);
  for (std::size_t i = 0; i + 1 < many->size(); i += 2) tableOf(many).addDuplicates(i, i + 1);  // not the name
  auto agg = aggregated("agg", HistogramSeries::kNone);
  agg->counterSeries[2].state->duplicates = 5;
  return {many, agg};
}

// "" when |got| is |want|, else where they part: a body is too long for a readable diff.
std::string difference(const std::string& got, const std::string& want) {
  const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  if (g == got.end() && w == want.end()) return "";
  const auto at = static_cast<std::size_t>(g - got.begin());
  std::ostringstream out;
  out << "sizes " << got.size() << " and " << want.size() << ", first difference at byte " << at
      << ", after " << testing::PrintToString(want.substr(at < 40 ? 0 : at - 40, std::min<std::size_t>(at, 40)));
  return out.str();
}

std::string protoBodyWith(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups,
                          ProtoLabelCache* cache, std::size_t want) {
  MetricsProtoBody body(groups, status(), cache);
  std::string out;
  while (body.Next(out, want)) {
  }
  return out;
}

// The encoder writes the very bytes that the generated classes write for the same
// figures, whether the labels come from a cache or are made as it goes, whole or in
// pieces: counters and gauges, label escapes, native spans and deltas with the zero
// bucket, classic buckets beside them, aggregated counters, a group histogram, several
// messages of one family.
TEST(MetricsProtoBody, WritesWhatTheGeneratedClassesWrite) {
  const struct {
    const char* what;
    std::vector<std::shared_ptr<const GroupSnapshot>> groups;
  } kCases[] = {
      {"no groups", {}},
      {"many targets and classic buckets",
       {group("many", static_cast<int>(kMetricsPerMessage) * 2 + 3, false), group("few", 5, true)}},
      {"gaps, zero bucket, names", {gaps()}},
      {"prefix counters, group histogram", {aggregated("agg", HistogramSeries::kGroup)}},
      {"prefix counters, no histogram", {aggregated("agg", HistogramSeries::kNone), gaps()}},
      {"duplicate replies", withDuplicates()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string want = referenceProtoBody(c.groups, status());
    ProtoLabelCache cache(1 << 20), none(0);
    const std::string body = protoBodyWith(c.groups, &cache, 1 << 16);
    EXPECT_EQ(difference(body, want), "");
    EXPECT_EQ(difference(protoBodyWith(c.groups, &cache, 1), want), "") << "from the cache, in pieces";
    EXPECT_EQ(difference(protoBodyWith(c.groups, &none, 1 << 16), want), "") << "over the budget";
    EXPECT_EQ(difference(protoBodyWith(c.groups, nullptr, 1 << 16), want), "") << "without a cache";
    // And it parses back: every message whole.
    std::size_t metrics = 0;
    for (const pb::MetricFamily& f : decode(body)) metrics += static_cast<std::size_t>(f.metric_size());
    EXPECT_GT(metrics, 0u);
  }
  // The duplicates: 512 targets and one prefix, in two messages.
  std::size_t duplicates = 0, messages = 0;
  for (const pb::MetricFamily& f : decode(protoBody(withDuplicates(), 1 << 16))) {
    if (f.name() != "echoround_duplicate_replies_total") continue;
    ++messages;
    duplicates += static_cast<std::size_t>(f.metric_size());
    EXPECT_EQ(f.type(), pb::COUNTER);
  }
  EXPECT_EQ(duplicates, 512u + 1u);
  EXPECT_EQ(messages, 2u);
}

// A snapshot's labels are made once and dropped when it is gone; a cache over its
// budget keeps none.
TEST(ProtoLabelCache, KeepsTheLabelsOfLiveSnapshotsWithinItsBudget) {
  ProtoLabelCache cache(1 << 20);
  std::shared_ptr<const GroupSnapshot> a = group("a", 100, false);
  const auto first = cache.get({a});
  ASSERT_NE(first[0], nullptr);
  const std::size_t kept = cache.bytes();
  EXPECT_GT(kept, 100 * 40u);
  EXPECT_EQ(cache.get({a})[0], first[0]) << "made again";
  EXPECT_EQ(cache.bytes(), kept);

  std::shared_ptr<const GroupSnapshot> b = group("b", 10, false);
  a.reset();
  const auto second = cache.get({b});
  ASSERT_NE(second[0], nullptr);
  EXPECT_LT(cache.bytes(), kept) << "the labels of a gone snapshot stay";
  EXPECT_EQ(cache.bytes(), second[0]->size());

  // Over the budget: not kept, and not made again for the same snapshot; one that fits
  // still is.
  ProtoLabelCache small(2000);
  std::shared_ptr<const GroupSnapshot> c = group("c", 100, false), d = group("d", 3, false);
  EXPECT_EQ(small.get({c})[0], nullptr);
  EXPECT_EQ(small.bytes(), 0u);
  const auto again = small.get({c, d});
  EXPECT_EQ(again[0], nullptr);
  ASSERT_NE(again[1], nullptr);
  EXPECT_EQ(small.bytes(), again[1]->size());
}

}  // namespace
}  // namespace echoround::exporter
