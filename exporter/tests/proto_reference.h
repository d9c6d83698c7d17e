// The protobuf body built with the schema's generated classes, one message object per
// MetricFamily: slow, but its bytes are what libprotobuf itself writes for the same
// figures, which the exporter's own encoder must match.
#ifndef ECHOROUND_EXPORTER_TESTS_PROTO_REFERENCE_H_
#define ECHOROUND_EXPORTER_TESTS_PROTO_REFERENCE_H_

#include <memory>
#include <string>
#include <vector>

#include "exporter/scrape/process_metrics.h"
#include "exporter/state/state.h"

namespace echoround::exporter {

// The whole body for |groups| and |status|, in the same messages as MetricsProtoBody.
std::string referenceProtoBody(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups,
                               const ProcessStatus& status);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_TESTS_PROTO_REFERENCE_H_
