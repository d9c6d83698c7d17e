// The /metrics body, made piece by piece so that a scrape of many targets streams
// instead of being held whole.
#ifndef ECHOROUND_EXPORTER_SCRAPE_METRICS_BODY_H_
#define ECHOROUND_EXPORTER_SCRAPE_METRICS_BODY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exporter/scrape/body_figures.h"
#include "exporter/scrape/process_metrics.h"
#include "exporter/scrape/series_cursor.h"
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
// The families of a counter series' row (GroupFigures::counterRow), in its order.
extern const FamilyText* const kCounterTexts[kCounterValues];
// The per-target families' texts, by SeriesCursor::Family.
extern const FamilyText* const kTargetFamilyTexts[SeriesCursor::kDone];

class MetricsBody {
 public:
  // The body of |figures|' groups, with their figures.
  MetricsBody(std::shared_ptr<const BodyFigures> figures, ProcessStatus status);
  // The body of |groups|, with figures from BodyMemory::unbounded().
  MetricsBody(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups, ProcessStatus status);
  MetricsBody(const MetricsBody&) = delete;  // Holds a part of the figures' budget.
  MetricsBody& operator=(const MetricsBody&) = delete;

  // Appends the next piece, at least |want| bytes unless the body ends first, to |out|.
  // Returns false when the body is complete with what it appended.
  bool Next(std::string& out, std::size_t want);

 private:
  void head(std::string& out) const;
  void series(std::string& out);  // the cursor's

  std::shared_ptr<const BodyFigures> figures_;
  const std::vector<std::shared_ptr<const GroupSnapshot>>& groups_;  // figures_'s
  ProcessStatus status_;
  bool started_ = false;
  SeriesCursor cursor_;
  std::string labels_;  // the current target's
};

// The whole body at once (tests, small sets).
std::string metricsText(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups,
                        ProcessStatus status);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_SCRAPE_METRICS_BODY_H_
