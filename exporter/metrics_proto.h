// The /metrics body in Prometheus' protobuf format: length-delimited MetricFamily
// messages, in which echoround_rtt_seconds is a native histogram. Made piece by piece
// like the text body: the per-target families come as several messages of the same
// family, each of at most kMetricsPerMessage series, so that neither side holds a family
// of many targets whole.
#ifndef ECHOROUND_EXPORTER_METRICS_PROTO_H_
#define ECHOROUND_EXPORTER_METRICS_PROTO_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/metrics_body.h"
#include "exporter/native_histogram.h"
#include "exporter/state.h"

namespace io::prometheus::client {
class MetricFamily;
}

namespace echoround::exporter {

inline constexpr std::string_view kProtobufContentType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited";

// Whether an Accept header prefers the protobuf format to the text format: the media
// range of highest quality that names one of the two decides (the first of equal
// quality); text when none does.
bool acceptsProtobuf(std::string_view accept);

constexpr std::size_t kMetricsPerMessage = 512;

class MetricsProtoBody {
 public:
  MetricsProtoBody(std::vector<std::shared_ptr<const GroupSnapshot>> groups, ProcessStatus status);
  ~MetricsProtoBody();
  MetricsProtoBody(const MetricsProtoBody&) = delete;  // Owns a message in the making.
  MetricsProtoBody& operator=(const MetricsProtoBody&) = delete;

  // Appends the next messages, at least |want| bytes unless the body ends first, to
  // |out|. Returns false when the body is complete with what it appended.
  bool Next(std::string& out, std::size_t want);

 private:
  enum Family { kHead, kRequests, kReplies, kLate, kRTT, kDone };
  void head(std::string& out);
  void series(std::string& out);  // the next message of the current family

  std::vector<std::shared_ptr<const GroupSnapshot>> groups_;
  ProcessStatus status_;
  Family family_ = kHead;
  std::size_t group_ = 0;
  std::size_t series_ = 0;
  std::vector<GroupValues> values_;
  std::unique_ptr<io::prometheus::client::MetricFamily> message_;
  std::vector<std::pair<std::string, std::string>> labels_;  // scratch
  std::string seriesLabels_;  // scratch: a target's label pairs
};

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_METRICS_PROTO_H_
