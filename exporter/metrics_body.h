// The /metrics body, made piece by piece so that a scrape of many targets streams
// instead of being held whole.
#ifndef ECHOROUND_EXPORTER_METRICS_BODY_H_
#define ECHOROUND_EXPORTER_METRICS_BODY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exporter/state.h"

namespace echoround::exporter {

// Process-wide figures that go with every scrape.
struct ProcessStatus {
  bool lastReloadOk = true;
  double lastReloadSuccessSeconds = 0;  // Unix time of the last good (re)load
};

class MetricsBody {
 public:
  MetricsBody(std::vector<std::shared_ptr<const GroupSnapshot>> groups, ProcessStatus status);

  // Appends the next piece, at least |want| bytes unless the body ends first, to |out|.
  // Returns false when the body is complete with what it appended.
  bool Next(std::string& out, std::size_t want);

 private:
  enum Family { kHead, kRequests, kReplies, kLate, kRTT, kDone };
  void head(std::string& out) const;
  void target(std::string& out, std::size_t index);

  // Per group and target: requests, replies, late replies, the RTT sum in ns, then the
  // buckets.
  static constexpr std::size_t kRTTSum = 3;
  static constexpr std::size_t kFirstBucket = 4;

  std::vector<std::shared_ptr<const GroupSnapshot>> groups_;
  ProcessStatus status_;
  Family family_ = kHead;
  std::size_t group_ = 0;
  std::size_t target_ = 0;
  bool anyTarget_ = false;
  std::vector<std::vector<std::uint64_t>> values_;
  std::string labels_;  // the current target's
};

// The whole body at once (tests, small sets).
std::string metricsText(std::vector<std::shared_ptr<const GroupSnapshot>> groups,
                        ProcessStatus status);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_METRICS_BODY_H_
