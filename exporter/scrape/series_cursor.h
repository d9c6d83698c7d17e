// The walk over a body's per-target families that the text and the protobuf writers
// share: the families in their order (requests, replies, late replies, duplicate
// replies, reply hop limits, round trips), in
// each the groups in turn, in each group its series, with each series' figures.
#ifndef ECHOROUND_EXPORTER_SCRAPE_SERIES_CURSOR_H_
#define ECHOROUND_EXPORTER_SCRAPE_SERIES_CURSOR_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "exporter/scrape/body_figures.h"
#include "exporter/state/native_histogram.h"
#include "exporter/state/state.h"

namespace echoround::exporter {

// Whether column |column| of a counter row makes a series. The late replies are sparse:
// most targets never have one, and a series that is always 0 costs a scraper as much as
// any other. A series appears with the first late reply and stays, since the count
// only grows while the target (or the aggregate) is configured.
inline bool counterWritten(const std::uint64_t* row, std::size_t column) {
  return column != kLateColumn || row[kLateColumn] != 0;
}

// Not thread-safe: one writer's. Reads the figures of |figures|, which must outlive it.
class SeriesCursor {
 public:
  // The per-target families; a counter family's column in a counter row is its place
  // after kRequests. The duplicates have the counter series' labels, sparse as the late
  // replies are: a series only where there were some.
  enum Family { kRequests, kReplies, kLate, kDuplicates, kHopLimit, kRTT, kDone };

  // At the start of the requests. With |native|, the round trips' native histograms are
  // read too.
  SeriesCursor(const BodyFigures& figures, bool native);
  SeriesCursor(const SeriesCursor&) = delete;  // Points into the figures as it goes.
  SeriesCursor& operator=(const SeriesCursor&) = delete;

  Family family() const { return family_; }
  // Whether |family| has a series in any group: the counter families where a group has
  // counter series (the late replies and the duplicates where one had some), the hop
  // limits where a target of a group that shows them had a reply, the round trips where
  // a group has histogram series.
  bool any(Family family) const;
  // Moves to the next series of the family that is written (a late-replies or
  // duplicates series only where there were some, a hop limit only after a reply).
  // False at the family's end: the cursor then stands at the start of the next family
  // (kDone after the last).
  bool Next();
  // Leaves the rest of the current family out.
  void SkipFamily();

  // The current series: its group, its index among the group's series of the family,
  // and its figures.
  std::size_t groupIndex() const { return group_; }
  const GroupSnapshot& group() const { return *figures_.groups()[group_]; }
  std::size_t index() const { return index_; }
  std::uint64_t count() const { return count_; }                     // counters, hop limits
  const std::uint64_t* roundTrips() const { return row_.data(); }    // the sum, then the
                                                                     // classic buckets
  const NativeRead& native() const { return native_; }               // with |native|

 private:
  const BodyFigures& figures_;
  const bool readNative_;
  bool anyCounters_ = false;
  bool anyLate_ = false;
  bool anyDuplicates_ = false;
  bool anyHopLimit_ = false;
  bool anyHistogram_ = false;
  Family family_ = kRequests;
  std::size_t group_ = 0;
  std::size_t next_ = 0;  // the next series of the group
  std::size_t index_ = 0;
  std::uint64_t count_ = 0;
  const std::uint8_t* packed_ = nullptr;  // the group's next packed round trips
  std::vector<std::uint64_t> row_;
  NativeRead native_;
};

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_SCRAPE_SERIES_CURSOR_H_
