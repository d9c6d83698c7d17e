#include "exporter/scrape/series_cursor.h"

namespace echoround::exporter {

SeriesCursor::SeriesCursor(const BodyFigures& figures, bool native)
    : figures_(figures), readNative_(native) {
  const auto& groups = figures_.groups();
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    // A name without an address has its series too, with ip="" and nothing counted: a
    // target that never resolves shows as such, not as missing.
    anyCounters_ = anyCounters_ || groups[gi]->counterCount() > 0;
    anyHistogram_ = anyHistogram_ || groups[gi]->histogramCount() > 0;
    anyLate_ = anyLate_ || figures_.figures(gi).anyLate();
    anyDuplicates_ = anyDuplicates_ || figures_.figures(gi).duplicateCount() > 0;
    anyHopLimit_ = anyHopLimit_ || figures_.figures(gi).anyHopLimit();
  }
}

bool SeriesCursor::any(Family family) const {
  switch (family) {
    case kRequests:
    case kReplies:
      return anyCounters_;
    case kLate:
      return anyLate_;
    case kDuplicates:
      return anyDuplicates_;
    case kHopLimit:
      return anyHopLimit_;
    case kRTT:
      return anyHistogram_;
    case kDone:
      break;
  }
  return false;
}

void SeriesCursor::SkipFamily() {
  if (family_ == kDone) return;
  family_ = static_cast<Family>(family_ + 1);
  group_ = 0;
  next_ = 0;
}

bool SeriesCursor::Next() {
  const auto& groups = figures_.groups();
  while (family_ != kDone) {
    if (group_ == groups.size()) {
      SkipFamily();
      return false;
    }
    const GroupSnapshot& g = *groups[group_];
    const GroupFigures& f = figures_.figures(group_);
    const std::size_t series = family_ == kRTT          ? g.histogramCount()
                               : family_ == kHopLimit   ? f.hopLimitCount()
                               : family_ == kDuplicates ? f.duplicateCount()
                                                        : g.counterCount();
    if (next_ == series) {
      ++group_;
      next_ = 0;
      continue;
    }
    index_ = next_++;
    if (family_ == kRTT) {
      if (index_ == 0) packed_ = f.roundTrips();
      const std::size_t buckets = g.buckets->seconds.size() + 1;
      row_.assign(1 + buckets, 0);
      packed_ = unpackRoundTrips(packed_, &row_[0], &row_[1], buckets, readNative_ ? &native_ : nullptr);
      return true;
    }
    if (family_ == kDuplicates) {
      count_ = f.duplicates(index_);
      index_ = f.duplicateSeries(index_);
      return true;
    }
    if (family_ == kHopLimit) {
      if (f.hopLimit(index_) < 0) continue;
      count_ = static_cast<std::uint64_t>(f.hopLimit(index_));
      return true;
    }
    std::uint64_t row[kCounterValues];
    f.counterRow(index_, row);
    const auto column = static_cast<std::size_t>(family_ - kRequests);
    if (!counterWritten(row, column)) continue;
    count_ = row[column];
    return true;
  }
  return false;
}

}  // namespace echoround::exporter
