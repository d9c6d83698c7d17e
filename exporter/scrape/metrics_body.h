// The /metrics body, made piece by piece so that a scrape of many targets streams
// instead of being held whole.
#ifndef ECHOROUND_EXPORTER_SCRAPE_METRICS_BODY_H_
#define ECHOROUND_EXPORTER_SCRAPE_METRICS_BODY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exporter/scrape/process_metrics.h"
#include "exporter/state/native_histogram.h"
#include "exporter/state/state.h"

namespace echoround::exporter {

// A family of one series per group.
struct GroupFamily {
  const char* name;
  const char* type;  // "gauge" or "counter"
  const char* help;
  bool integer;      // a count, written as a whole number
  double (*value)(const GroupSnapshot&);
};
extern const std::vector<GroupFamily> kGroupFamilies;

// The texts of the other families, for both formats.
struct FamilyText {
  const char* name;
  const char* type;
  const char* help;
};
extern const FamilyText kBuildInfoText, kReloadOkText, kReloadTimeText, kDroppedText,
    kFailuresText, kResolveFailuresText, kRequestsText, kRepliesText, kLateText, kRTTText,
    kHopLimitText;
// echoround_build_info's labels: compiler, revision, version.
const std::string& buildInfoLabels();
// The families of a counter series' row (GroupValues::counterRow), in its order:
// requests, replies, late replies.
constexpr std::size_t kCounterValues = 3;
constexpr std::size_t kLateColumn = 2;
extern const FamilyText* const kCounterTexts[kCounterValues];
// Whether column |column| of a counter row makes a series. The late replies are sparse:
// most targets never have one, and a series that is always 0 costs a scraper as much as
// any other. A series appears with the first late reply and stays, since the count
// only grows while the target (or the aggregate) is configured.
inline bool counterWritten(const std::uint64_t* row, std::size_t column) {
  return column != kLateColumn || row[kLateColumn] != 0;
}

// The figures of a group's series, read at once when a scrape starts: the families are
// written one after the other, and a cycle that ends meanwhile would otherwise show in
// the replies but not in the requests already written.
struct GroupValues {
  std::vector<std::uint64_t> counters;    // per counter series: kCounterValues
  std::vector<std::uint64_t> histograms;  // per histogram series: the RTT sum in ns, then the
                                          // classic buckets (not cumulative)
  std::size_t histogramStride = 0;
  std::vector<NativeRead> native;         // per histogram series, when asked for
  // Per target of a group with HopLimits (none elsewhere): its last reply's TTL or hop
  // limit, HopLimits::kNone before the first; a series only where there is one.
  std::vector<std::int16_t> hopLimits;
  const std::uint64_t* counterRow(std::size_t i) const {
    return counters.data() + kCounterValues * i;
  }
  const std::uint64_t* histogramRow(std::size_t i) const {
    return histograms.data() + i * histogramStride;
  }
};
// With |native|, the native histograms too. A target's histogram is read before its
// replies, so that a cycle that ends meanwhile shows in neither or in the replies only.
void readGroupValues(const GroupSnapshot& g, GroupValues& v, bool native = false);
// Frees the figures of a scrape that has ended. Those of a large one were copied on the
// connection's thread, whose heap would keep them resident (some 200 MB at 2^20 targets
// with their histograms): they go back to the system.
void releaseGroupValues(std::vector<GroupValues>& values);

class MetricsBody {
 public:
  MetricsBody(std::vector<std::shared_ptr<const GroupSnapshot>> groups, ProcessStatus status);
  ~MetricsBody() { releaseGroupValues(values_); }
  MetricsBody(const MetricsBody&) = delete;  // Holds the scrape's copy of the figures.
  MetricsBody& operator=(const MetricsBody&) = delete;

  // Appends the next piece, at least |want| bytes unless the body ends first, to |out|.
  // Returns false when the body is complete with what it appended.
  bool Next(std::string& out, std::size_t want);

 private:
  enum Family { kHead, kRequests, kReplies, kLate, kHopLimit, kRTT, kDone };
  void head(std::string& out) const;
  // The series |index| of the current family and group.
  void series(std::string& out, std::size_t index);

  std::vector<std::shared_ptr<const GroupSnapshot>> groups_;
  ProcessStatus status_;
  Family family_ = kHead;
  std::size_t group_ = 0;
  std::size_t series_ = 0;
  bool anyTarget_ = false;
  bool anyHistogram_ = false;
  bool anyLate_ = false;
  bool anyHopLimit_ = false;
  std::vector<GroupValues> values_;
  std::string labels_;  // the current target's
};

// The whole body at once (tests, small sets).
std::string metricsText(std::vector<std::shared_ptr<const GroupSnapshot>> groups,
                        ProcessStatus status);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_SCRAPE_METRICS_BODY_H_
