// The /metrics body in Prometheus' protobuf format: length-delimited MetricFamily
// messages, in which echoround_rtt_seconds is a native histogram. Made piece by piece
// like the text body: the per-target families come as several messages of the same
// family, each of at most kMetricsPerMessage series, so that neither side holds a family
// of many targets whole.
//
// The wire format is written directly, with the field numbers of the generated schema:
// a scrape of many targets is mostly their label pairs, which a snapshot's first
// protobuf scrape encodes once (ProtoLabelCache) and later ones copy.
#ifndef ECHOROUND_EXPORTER_SCRAPE_METRICS_PROTO_H_
#define ECHOROUND_EXPORTER_SCRAPE_METRICS_PROTO_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exporter/base/mutex.h"
#include "exporter/scrape/body_figures.h"
#include "exporter/scrape/metrics_body.h"
#include "exporter/state/native_histogram.h"
#include "exporter/state/state.h"

namespace echoround::exporter {

inline constexpr std::string_view kProtobufContentType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited";

constexpr std::size_t kMetricsPerMessage = 512;

// The encoded label fields (Metric.label) of each per-target or aggregated series of
// one snapshot.
struct SeriesLabels {
  std::string bytes;
  std::vector<std::uint32_t> counters;    // counterCount() + 1 offsets into |bytes|
  std::vector<std::uint32_t> histograms;  // histogramCount() + 1; empty: as |counters|
  std::string_view counter(std::size_t i) const;
  std::string_view histogram(std::size_t i) const;
  std::size_t size() const;  // the memory it takes
};

// At 65,536 targets of three labels the cache takes about 4 MB; the budget holds about
// 2 million such targets.
constexpr std::size_t kProtoLabelCacheBytes = std::size_t{128} << 20;

// The label fields of the snapshots that protobuf scrapes read, kept while a snapshot
// lives (the entries of snapshots that are gone are dropped at the next scrape). A
// snapshot is immutable, so its labels are made once. A snapshot whose labels do not
// fit the |budget| bytes of all is not cached: its scrapes encode them as they go.
class ProtoLabelCache {
 public:
  explicit ProtoLabelCache(std::size_t budget) : budget_(budget) {}
  ProtoLabelCache(const ProtoLabelCache&) = delete;
  ProtoLabelCache& operator=(const ProtoLabelCache&) = delete;
  static ProtoLabelCache& process();  // the one of /metrics

  // The labels of each of |groups|, made at a snapshot's first scrape; null for a
  // snapshot whose labels do not fit the budget.
  std::vector<std::shared_ptr<const SeriesLabels>> get(
      const std::vector<std::shared_ptr<const GroupSnapshot>>& groups) EXCLUDES(mu_);
  std::size_t bytes() const EXCLUDES(mu_);  // what the kept labels take

 private:
  const std::size_t budget_;
  mutable Mutex mu_;
  std::map<std::weak_ptr<const GroupSnapshot>, std::shared_ptr<const SeriesLabels>,
           std::owner_less<>>
      entries_ GUARDED_BY(mu_);
  std::size_t used_ GUARDED_BY(mu_) = 0;
};

class MetricsProtoBody : public ScrapeBody {
 public:
  // The body of |figures|' groups, with their figures; label fields from |cache|, or
  // made per scrape without one.
  MetricsProtoBody(std::shared_ptr<const BodyFigures> figures, ProcessStatus status,
                   ProtoLabelCache* cache = &ProtoLabelCache::process());
  // The body of |groups|, with figures from BodyMemory::unbounded().
  MetricsProtoBody(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups, ProcessStatus status,
                   ProtoLabelCache* cache = &ProtoLabelCache::process());

 private:
  void head(std::string& out) override;
  void step(std::string& out) override;  // the next message of the cursor's family

  std::vector<std::shared_ptr<const SeriesLabels>> labels_;  // per group; null: not cached
  // Scratch: the message's metrics, one metric, its histogram, label text and pairs.
  std::string metrics_, metric_, histogram_, labelScratch_, labelText_;
  std::vector<std::pair<std::int32_t, std::uint32_t>> spans_;
  std::vector<std::int64_t> deltas_;
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_SCRAPE_METRICS_PROTO_H_
