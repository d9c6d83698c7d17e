// The /metrics body, made piece by piece so that a scrape of many targets streams
// instead of being held whole.
#ifndef ECHOROUND_EXPORTER_METRICS_BODY_H_
#define ECHOROUND_EXPORTER_METRICS_BODY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exporter/process_metrics.h"
#include "exporter/state.h"

namespace echoround::exporter {

class MetricsBody {
 public:
  MetricsBody(std::vector<std::shared_ptr<const GroupSnapshot>> groups, ProcessStatus status);
  ~MetricsBody();  // Returns a large scrape's memory to the system.
  MetricsBody(const MetricsBody&) = delete;
  MetricsBody& operator=(const MetricsBody&) = delete;

  // Appends the next piece, at least |want| bytes unless the body ends first, to |out|.
  // Returns false when the body is complete with what it appended.
  bool Next(std::string& out, std::size_t want);

 private:
  enum Family { kHead, kRequests, kReplies, kLate, kRTT, kDone };
  void head(std::string& out) const;
  void target(std::string& out, std::size_t index);

  // A group's figures as the scrape began: per target its counters (TargetTable's
  // order), 32 bits wide as long as the table's are, and the RTT sum in ns.
  struct Figures {
    std::size_t stride = 0;
    std::vector<std::uint32_t> narrow;
    std::vector<std::uint64_t> wide;
    std::vector<std::uint64_t> rttSum;
    std::uint64_t get(std::size_t target, std::size_t k) const {
      const std::size_t at = target * stride + k;
      return wide.empty() ? narrow[at] : wide[at];
    }
  };

  std::vector<std::shared_ptr<const GroupSnapshot>> groups_;
  ProcessStatus status_;
  Family family_ = kHead;
  std::size_t group_ = 0;
  std::size_t target_ = 0;
  bool anyTarget_ = false;
  std::vector<Figures> values_;
  std::size_t targets_ = 0;  // of every group
  std::string labels_;  // the current target's
};

// The whole body at once (tests, small sets).
std::string metricsText(std::vector<std::shared_ptr<const GroupSnapshot>> groups,
                        ProcessStatus status);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_METRICS_BODY_H_
