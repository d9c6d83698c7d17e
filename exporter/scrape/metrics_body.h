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
    kFailuresText, kResolveFailuresText, kRequestsText, kRepliesText, kLateText, kDuplicatesText,
    kRTTText, kHopLimitText;
// echoround_build_info's labels: compiler, revision, version.
const std::string& buildInfoLabels();
// The families of a counter series' row (GroupFigures::counterRow), in its order.
extern const FamilyText* const kCounterTexts[kCounterValues];
// The per-target families' texts, by SeriesCursor::Family.
extern const FamilyText* const kTargetFamilyTexts[SeriesCursor::kDone];

// What the bodies of both formats share: the figures they stream from, the walk over
// the per-target families, and the making piece by piece.
class ScrapeBody {
 public:
  ScrapeBody(const ScrapeBody&) = delete;  // Holds a part of the figures' budget.
  ScrapeBody& operator=(const ScrapeBody&) = delete;
  virtual ~ScrapeBody() = default;

  // Appends the next piece, at least |want| bytes unless the body ends first, to |out|.
  // Returns false when the body is complete with what it appended.
  bool Next(std::string& out, std::size_t want);

 protected:
  // The body of |figures|' groups, with their figures; with |native|, the round trips'
  // native histograms are read too.
  ScrapeBody(std::shared_ptr<const BodyFigures> figures, ProcessStatus status, bool native);
  // Figures of |groups| from BodyMemory::unbounded(), for a body made without a budget.
  static std::shared_ptr<const BodyFigures> unbounded(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups);

  // What comes before the per-target families; then, until the cursor is done, the
  // next part of them.
  virtual void head(std::string& out) = 0;
  virtual void step(std::string& out) = 0;

  std::shared_ptr<const BodyFigures> figures_;
  const std::vector<std::shared_ptr<const GroupSnapshot>>& groups_;  // figures_'s
  ProcessStatus status_;
  SeriesCursor cursor_;

 private:
  bool started_ = false;
};

// The body in the text format.
class MetricsBody : public ScrapeBody {
 public:
  // The body of |figures|' groups, with their figures.
  MetricsBody(std::shared_ptr<const BodyFigures> figures, ProcessStatus status);
  // The body of |groups|, with figures from BodyMemory::unbounded().
  MetricsBody(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups, ProcessStatus status);

 private:
  void head(std::string& out) override;
  // The cursor's next series, or the next family's header.
  void step(std::string& out) override;
  // The header of the family the cursor stands at, the families without any series
  // skipped.
  void startFamily(std::string& out);
  void series(std::string& out);  // the cursor's

  std::string labels_;  // the current target's
};

// The whole body at once (tests, small sets).
std::string metricsText(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups,
                        ProcessStatus status);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_SCRAPE_METRICS_BODY_H_
