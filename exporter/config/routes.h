// The paths the exporter serves besides its metrics, each with what answers it: the one
// table that the HTTP router (site/pages.cc) and the check of --web.telemetry-path read,
// so that the metrics can never take the path of a page, a page file or an endpoint.
#ifndef ECHOROUND_EXPORTER_CONFIG_ROUTES_H_
#define ECHOROUND_EXPORTER_CONFIG_ROUTES_H_

#include <optional>
#include <string_view>

namespace echoround::exporter {

enum class Route {
  kLanding,    // the landing page
  kMapPage,    // the map page and its files
  kMapScript,
  kMapStyle,
  kMapData,    // the map's data
  kProbe,      // one probe of a target
  kHealthy,
  kReady,
  kReload,     // the lifecycle endpoints
  kQuit,
};

struct RouteEntry {
  std::string_view path;
  Route route;
};

inline constexpr RouteEntry kRoutes[] = {
    {"/", Route::kLanding},          {"/map", Route::kMapPage},
    {"/map.js", Route::kMapScript},  {"/map.css", Route::kMapStyle},
    {"/map.json", Route::kMapData},  {"/probe", Route::kProbe},
    {"/-/healthy", Route::kHealthy}, {"/-/ready", Route::kReady},
    {"/-/reload", Route::kReload},   {"/-/quit", Route::kQuit},
};

// The route of |path|; none for a path the table does not have.
constexpr std::optional<Route> routeOf(std::string_view path) {
  for (const RouteEntry& r : kRoutes)
    if (r.path == path) return r.route;
  return std::nullopt;
}

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_CONFIG_ROUTES_H_
