#include "exporter/state.h"

#include <algorithm>
#include <cmath>

#include "exporter/exposition.h"

namespace echoround::exporter {

Buckets::Buckets(const std::vector<double>& bounds) : seconds(bounds) {
  for (const double s : seconds) {
    boundsNs.push_back(static_cast<std::int64_t>(std::llround(s * 1e9)));
    leSuffix.push_back(",le=\"" + doubleText(s) + "\"} ");
  }
  leSuffix.push_back(",le=\"+Inf\"} ");
}

std::size_t Buckets::indexOf(std::int64_t rttNs) const {
  return static_cast<std::size_t>(std::lower_bound(boundsNs.begin(), boundsNs.end(), rttNs) -
                                  boundsNs.begin());
}

void GroupStats::recordCycle(const std::string& error) {
  std::lock_guard<std::mutex> lock(mu);
  lastError = error;
  if (error.empty()) return;
  for (auto& [text, count] : failures) {
    if (text == error) {
      ++count;
      return;
    }
  }
  failures.emplace_back(error, 1);
}

}  // namespace echoround::exporter
