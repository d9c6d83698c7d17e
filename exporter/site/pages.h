// The exporter's HTTP endpoints: the metrics (/metrics unless moved), the landing page /,
// the map page /map with its script /map.js and style /map.css, its data /map.json,
// /-/healthy, /-/ready, and with the lifecycle endpoints enabled POST /-/reload and
// POST /-/quit, all of them under the route prefix; and the landing page itself.
#ifndef ECHOROUND_EXPORTER_SITE_PAGES_H_
#define ECHOROUND_EXPORTER_SITE_PAGES_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/http/http.h"
#include "exporter/http/lifecycle.h"
#include "exporter/probing/probe.h"
#include "exporter/scrape/body_figures.h"
#include "exporter/scrape/metrics_body.h"
#include "exporter/state/state.h"

namespace echoround::exporter {

using SnapshotSource = std::function<std::vector<std::shared_ptr<const GroupSnapshot>>()>;
using StatusSource = std::function<ProcessStatus()>;

struct SiteOptions {
  std::string telemetryPath = "/metrics";  // within |routePrefix|
  std::string routePrefix;  // "" (the root) or "/a/b" (parseRoutePrefix()); outside it: 404
  std::string externalURL;  // where users reach the exporter (parseExternalURL()); "" none
  Lifecycle* lifecycle = nullptr;  // null: the lifecycle endpoints are refused
  ProbeEndpoint* probe = nullptr;  // null: no /probe
  const ProbeHistory* history = nullptr;  // null: /probes lists none
  BodyMemory* bodies = nullptr;    // what metrics bodies in progress may hold; null: no bound
};

HttpHandler siteHandler(SnapshotSource snapshots, StatusSource status, SiteOptions options = {});

// The page of recent probes, the newest first, each with a link to its log.
std::string probesPage(const ProbeHistory* history);

// The text with &, <, >, " and ' as character references.
std::string htmlEscape(std::string_view text);

// The landing page, with a link to the metrics at |telemetryPath|. Its links are relative
// to the page, or start with |externalURL| when one is given.
std::string landingPage(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups,
                        std::string_view telemetryPath = "/metrics", std::string_view externalURL = "");

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_SITE_PAGES_H_
