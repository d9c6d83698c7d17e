// The exporter's HTTP endpoints: /metrics, the landing page /, the map page /map and its
// data /map.json, and /-/healthy; and the landing page itself.
#ifndef ECHOROUND_EXPORTER_PAGES_H_
#define ECHOROUND_EXPORTER_PAGES_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/http.h"
#include "exporter/metrics_body.h"
#include "exporter/state.h"

namespace echoround::exporter {

using SnapshotSource = std::function<std::vector<std::shared_ptr<const GroupSnapshot>>()>;
using StatusSource = std::function<ProcessStatus()>;

HttpHandler siteHandler(SnapshotSource snapshots, StatusSource status);

// The text with &, <, >, " and ' as character references.
std::string htmlEscape(std::string_view text);

std::string landingPage(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_PAGES_H_
