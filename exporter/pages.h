// The exporter's HTTP endpoints: /metrics, the landing page /, the map page /map with its
// script /map.js, style /map.css and data /map.json, and /-/healthy.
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

// A JSON string literal, quotes included; control bytes and '<' as \u00XX.
void appendJSONString(std::string& out, std::string_view text);

// The map's data. The layout (blocks, hosts, addresses, cells) is left out when
// |knownVersion| is the version of the current target sets, which the reply always
// carries; the figures are always there.
std::string mapJSON(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups,
                    std::string_view knownVersion);

std::string landingPage(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_PAGES_H_
