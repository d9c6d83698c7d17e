// The /metrics body in the protobuf format, its wire format written directly.
#include "exporter/scrape/metrics_proto.h"

#include <io/prometheus/client/metrics.pb.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "exporter/base/exposition.h"
#include "exporter/base/mutex.h"

namespace echoround::exporter {
namespace {

namespace pb = io::prometheus::client;

constexpr double kNanosPerSecond = 1e9;

// The protobuf wire format, written directly: a field is its number and wire type as a
// varint, then a varint, 8 little-endian bytes, or a length and that many bytes. The
// fields of a message go in the order of their numbers, as libprotobuf writes them, and
// every field the exporter sets is written, zeros too (proto2: a set field is present).
enum WireType { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2 };

void putVarint(std::string& out, std::uint64_t v) {
  char buf[10];
  std::size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  out.append(buf, n);
}

std::size_t varintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void putTag(std::string& out, int field, WireType type) {
  putVarint(out, static_cast<std::uint64_t>(field) << 3 | static_cast<std::uint64_t>(type));
}

void putUint(std::string& out, int field, std::uint64_t v) {
  putTag(out, field, kVarint);
  putVarint(out, v);
}

// sint32 and sint64 fields are zigzag-coded, so that small negative numbers stay short.
std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

void putSint(std::string& out, int field, std::int64_t v) {
  putTag(out, field, kVarint);
  putVarint(out, zigzag(v));
}

void putDouble(std::string& out, int field, double v) {
  putTag(out, field, kFixed64);
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  char buf[8];
  for (char& b : buf) {
    b = static_cast<char>(bits & 0xff);
    bits >>= 8;
  }
  out.append(buf, sizeof buf);
}

void putBytes(std::string& out, int field, std::string_view bytes) {
  putTag(out, field, kLengthDelimited);
  putVarint(out, bytes.size());
  out.append(bytes);
}

// One LabelPair of a Metric's label field.
void putLabel(std::string& out, std::string_view name, std::string_view value) {
  putTag(out, pb::Metric::kLabelFieldNumber, kLengthDelimited);
  putVarint(out, 1 + varintSize(name.size()) + name.size() + 1 + varintSize(value.size()) +
                     value.size());
  putBytes(out, pb::LabelPair::kNameFieldNumber, name);
  putBytes(out, pb::LabelPair::kValueFieldNumber, value);
}

// The label fields of a labelPairs() text.
void putLabels(std::string& out, std::string_view text,
               std::vector<std::pair<std::string, std::string>>& scratch) {
  parseLabelPairs(text, scratch);
  for (const auto& [name, value] : scratch) putLabel(out, name, value);
}

// A Counter or Gauge field of a Metric: a message of one double.
void putValue(std::string& out, bool isCounter, double v) {
  putTag(out, isCounter ? pb::Metric::kCounterFieldNumber : pb::Metric::kGaugeFieldNumber,
         kLengthDelimited);
  putVarint(out, 9);
  putDouble(out, pb::Counter::kValueFieldNumber, v);
}

// A MetricFamily's name, help and type, the part before its metrics.
std::string familyHead(std::string_view name, std::string_view help, pb::MetricType type) {
  std::string out;
  putBytes(out, pb::MetricFamily::kNameFieldNumber, name);
  putBytes(out, pb::MetricFamily::kHelpFieldNumber, help);
  putUint(out, pb::MetricFamily::kTypeFieldNumber, static_cast<std::uint64_t>(type));
  return out;
}

// A Metric of |metric|'s bytes into a family's metrics.
void putMetric(std::string& metrics, std::string_view metric) {
  putBytes(metrics, pb::MetricFamily::kMetricFieldNumber, metric);
}

// A length-delimited MetricFamily of |head| and |metrics| (Metric fields) at the end of
// |out|; nothing for a family without metrics.
void putFamily(std::string& out, std::string_view head, std::string_view metrics) {
  if (metrics.empty()) return;
  putVarint(out, head.size() + metrics.size());
  out.append(head);
  out.append(metrics);
}

// A target's round trips as a native histogram: the buckets that hold something in
// spans, each bucket's count as the difference to the bucket before it in the message;
// up to two empty buckets between two full ones stay in the span (cheaper than a new
// span). A histogram without buckets has one empty span, so that it still reads as a
// native one. |row| is the series' sum, then its classic buckets (not cumulative),
// which go beside the native ones where the layout asks for them. |spans|, |deltas| and
// |h| are scratch.
void putHistogram(std::string& metric, const Buckets& layout, const NativeRead& n,
                  const std::uint64_t* row, std::vector<std::pair<std::int32_t, std::uint32_t>>& spans,
                  std::vector<std::int64_t>& deltas, std::string& h) {
  spans.clear();
  deltas.clear();
  std::uint64_t count = n.zero;
  std::int64_t previous = 0;
  int lastKey = 0;
  for (std::size_t i = 0; i < n.counts.size(); ++i) {
    const std::uint64_t c = n.counts[i];
    if (c == 0) continue;
    const int key = n.first + static_cast<int>(i);
    count += c;
    if (!spans.empty() && key - lastKey - 1 <= 2) {
      for (int k = lastKey + 1; k < key; ++k) {
        deltas.push_back(-previous);
        previous = 0;
      }
      spans.back().second += static_cast<std::uint32_t>(key - lastKey);
    } else {
      spans.emplace_back(spans.empty() ? key : key - lastKey - 1, 1);
    }
    deltas.push_back(static_cast<std::int64_t>(c) - previous);
    previous = static_cast<std::int64_t>(c);
    lastKey = key;
  }
  if (spans.empty()) spans.emplace_back(0, 0);

  h.clear();
  putUint(h, pb::Histogram::kSampleCountFieldNumber, count);
  putDouble(h, pb::Histogram::kSampleSumFieldNumber, static_cast<double>(row[0]) / kNanosPerSecond);
  if (layout.classicInProtobuf) {
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < layout.seconds.size(); ++b) {
      cumulative += row[1 + b];
      putTag(h, pb::Histogram::kBucketFieldNumber, kLengthDelimited);
      putVarint(h, 1 + varintSize(cumulative) + 9);
      putUint(h, pb::Bucket::kCumulativeCountFieldNumber, cumulative);
      putDouble(h, pb::Bucket::kUpperBoundFieldNumber, layout.seconds[b]);
    }
  }
  putSint(h, pb::Histogram::kSchemaFieldNumber, layout.native.schema());
  putDouble(h, pb::Histogram::kZeroThresholdFieldNumber, layout.native.zeroThreshold());
  putUint(h, pb::Histogram::kZeroCountFieldNumber, n.zero);
  for (const auto& [offset, length] : spans) {
    putTag(h, pb::Histogram::kPositiveSpanFieldNumber, kLengthDelimited);
    putVarint(h, 1 + varintSize(zigzag(offset)) + 1 + varintSize(length));
    putSint(h, pb::BucketSpan::kOffsetFieldNumber, offset);
    putUint(h, pb::BucketSpan::kLengthFieldNumber, length);
  }
  // Unpacked, as the schema (proto2, no [packed]) has it.
  for (const std::int64_t d : deltas) putSint(h, pb::Histogram::kPositiveDeltaFieldNumber, d);
  putBytes(metric, pb::Metric::kHistogramFieldNumber, h);
}

// The label text of counter series |i| of |g| (of histogram series |i| with
// |histogram|), made in |scratch| where the snapshot does not keep it.
std::string_view seriesLabelText(const GroupSnapshot& g, bool histogram, std::size_t i,
                                 std::string& scratch) {
  return histogram ? g.histogramLabels(i, scratch) : g.counterLabels(i, scratch);
}

// Whether the counter and the histogram series of |g| are the same targets, with the
// same labels.
bool sameSeries(const GroupSnapshot& g) {
  return g.histogram == HistogramSeries::kTarget && g.counters == CounterSeries::kTarget;
}

// The label fields of |g|'s series, or null once they pass |limit| bytes.
std::shared_ptr<const SeriesLabels> makeSeriesLabels(const GroupSnapshot& g, std::size_t limit) {
  auto out = std::make_shared<SeriesLabels>();
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string text;
  auto fill = [&](bool histogram, std::size_t count, std::vector<std::uint32_t>& offsets) {
    offsets.reserve(count + 1);
    offsets.push_back(static_cast<std::uint32_t>(out->bytes.size()));
    for (std::size_t i = 0; i < count; ++i) {
      putLabels(out->bytes, seriesLabelText(g, histogram, i, text), pairs);
      if (out->bytes.size() > limit) return false;
      offsets.push_back(static_cast<std::uint32_t>(out->bytes.size()));
    }
    return true;
  };
  // The offsets are 32 bits wide.
  limit = std::min<std::size_t>(limit, UINT32_MAX);
  if (!fill(false, g.counterCount(), out->counters)) return nullptr;
  if (!sameSeries(g) && !fill(true, g.histogramCount(), out->histograms)) return nullptr;
  out->bytes.shrink_to_fit();
  return out;
}

}  // namespace

std::string_view SeriesLabels::counter(std::size_t i) const {
  return std::string_view(bytes).substr(counters[i], counters[i + 1] - counters[i]);
}

std::string_view SeriesLabels::histogram(std::size_t i) const {
  const std::vector<std::uint32_t>& at = histograms.empty() ? counters : histograms;
  return std::string_view(bytes).substr(at[i], at[i + 1] - at[i]);
}

std::size_t SeriesLabels::size() const {
  return bytes.capacity() + (counters.capacity() + histograms.capacity()) * sizeof(std::uint32_t);
}

ProtoLabelCache& ProtoLabelCache::process() {
  static ProtoLabelCache* cache = new ProtoLabelCache(kProtoLabelCacheBytes);  // never freed:
  return *cache;  // scrapes may still run while the process ends
}

std::vector<std::shared_ptr<const SeriesLabels>> ProtoLabelCache::get(
    const std::vector<std::shared_ptr<const GroupSnapshot>>& groups) {
  std::vector<std::shared_ptr<const SeriesLabels>> out(groups.size());
  std::vector<bool> known(groups.size(), false);
  std::size_t room = 0;
  {
    MutexLock lock(&mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->first.expired()) {
        if (it->second != nullptr) used_ -= it->second->size();
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const auto it = entries_.find(groups[i]);
      if (it != entries_.end()) {
        out[i] = it->second;
        known[i] = true;
      }
    }
    room = budget_ - used_;
  }
  // Made without the lock: a large group takes milliseconds, and other scrapes go on.
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (known[i]) continue;
    out[i] = makeSeriesLabels(*groups[i], room);
    MutexLock lock(&mu_);
    // One that does not fit is remembered as such, so that later scrapes do not make
    // its labels again only to drop them.
    const std::size_t size = out[i] != nullptr ? out[i]->size() : 0;
    const bool fits = used_ + size <= budget_;
    const auto [it, added] = entries_.try_emplace(groups[i], fits ? out[i] : nullptr);
    if (added) {
      used_ += fits ? size : 0;
    } else if (it->second != nullptr) {
      out[i] = it->second;  // another scrape made them meanwhile
    }
    room = budget_ - used_;
  }
  return out;
}

std::size_t ProtoLabelCache::bytes() const {
  MutexLock lock(&mu_);
  return used_;
}

MetricsProtoBody::MetricsProtoBody(std::shared_ptr<const BodyFigures> figures, ProcessStatus status,
                                   ProtoLabelCache* cache)
    : ScrapeBody(std::move(figures), status, true) {
  labels_ = cache != nullptr ? cache->get(groups_)
                             : std::vector<std::shared_ptr<const SeriesLabels>>(groups_.size());
}

MetricsProtoBody::MetricsProtoBody(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups,
                                   ProcessStatus status, ProtoLabelCache* cache)
    : MetricsProtoBody(unbounded(groups), status, cache) {}

void MetricsProtoBody::head(std::string& out) {
  std::string& ms = metrics_;
  auto family = [&](std::string_view name, std::string_view help, bool isCounter) {
    putFamily(out, familyHead(name, help, isCounter ? pb::COUNTER : pb::GAUGE), ms);
    ms.clear();
  };
  // A metric of |labels|, maybe one more pair, and a value.
  auto metric = [&](std::string_view labels, const char* name, std::string_view value, bool isCounter,
                    double v) {
    metric_.clear();
    putLabels(metric_, labels, pairs_);
    if (name != nullptr) putLabel(metric_, name, value);
    putValue(metric_, isCounter, v);
    putMetric(ms, metric_);
  };
  ms.clear();
  metric(buildInfoLabels(), nullptr, {}, false, 1);
  family(kBuildInfoText.name, kBuildInfoText.help, false);
  if (status_.process) {
    forEachProcessFamily(*status_.process, [&](const ProcessFamily& p, double v) {
      const bool isCounter = std::string_view(p.type) == "counter";
      metric({}, nullptr, {}, isCounter, v);
      family(p.name, p.help, isCounter);
    });
  }
  metric({}, nullptr, {}, false, status_.lastReloadOk ? 1 : 0);
  family(kReloadOkText.name, kReloadOkText.help, false);
  metric({}, nullptr, {}, false, status_.lastReloadSuccessSeconds);
  family(kReloadTimeText.name, kReloadTimeText.help, false);

  for (const GroupFamily& f : kGroupFamilies) {
    const bool isCounter = std::string_view(f.type) == "counter";
    for (const auto& g : groups_) metric(g->labels, nullptr, {}, isCounter, f.value(*g));
    family(f.name, f.help, isCounter);
  }
  for (const auto& g : groups_) {
    for (int r = 0; r < kDropReasons; ++r)
      metric(g->labels, "reason", kDropReasonLabels[r], true,
             static_cast<double>(g->stats->dropped[r].load(std::memory_order_relaxed)));
  }
  family(kDroppedText.name, kDroppedText.help, true);
  for (const auto& g : groups_) {
    for (const auto& [kind, count] : g->stats->failures())
      metric(g->labels, "error", kind, true, static_cast<double>(count));
  }
  family(kFailuresText.name, kFailuresText.help, true);
  for (const auto& g : groups_) {
    for (const NameInfo& n : g->names)
      metric(n.labels, nullptr, {}, true,
             static_cast<double>(n.state->failures.load(std::memory_order_relaxed)));
  }
  family(kResolveFailuresText.name, kResolveFailuresText.help, true);
}

void MetricsProtoBody::step(std::string& out) {
  const SeriesCursor::Family family = cursor_.family();
  const bool rtt = family == SeriesCursor::kRTT;
  const FamilyText& text = *kTargetFamilyTexts[family];
  metrics_.clear();
  std::size_t written = 0;
  while (written < kMetricsPerMessage && cursor_.Next()) {
    const GroupSnapshot& g = cursor_.group();
    const std::size_t i = cursor_.index();
    if (family == SeriesCursor::kHopLimit) {
      // The target's own labels, whatever series its counters make.
      ++written;
      labelText_.clear();
      g.appendLabels(labelText_, i);
      metric_.clear();
      putLabels(metric_, labelText_, pairs_);
      putValue(metric_, false, static_cast<double>(cursor_.count()));
      putMetric(metrics_, metric_);
      continue;
    }
    std::string_view labels;
    if (const SeriesLabels* cached = labels_[cursor_.groupIndex()].get()) {
      labels = rtt ? cached->histogram(i) : cached->counter(i);
    } else {
      labelScratch_.clear();
      putLabels(labelScratch_, seriesLabelText(g, rtt, i, labelText_), pairs_);
      labels = labelScratch_;
    }
    ++written;
    if (!rtt) {
      // Its labels and a Counter of one double: 2 + 9 bytes.
      putTag(metrics_, pb::MetricFamily::kMetricFieldNumber, kLengthDelimited);
      putVarint(metrics_, labels.size() + 11);
      metrics_.append(labels);
      putValue(metrics_, true, static_cast<double>(cursor_.count()));
      continue;
    }
    metric_.assign(labels);
    putHistogram(metric_, *g.buckets, cursor_.native(), cursor_.roundTrips(), spans_, deltas_, histogram_);
    putMetric(metrics_, metric_);
  }
  const pb::MetricType type = rtt ? pb::HISTOGRAM : family == SeriesCursor::kHopLimit ? pb::GAUGE : pb::COUNTER;
  putFamily(out, familyHead(text.name, text.help, type), metrics_);
}

}  // namespace echoround::exporter
