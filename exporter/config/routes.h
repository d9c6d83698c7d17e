// The paths the exporter serves besides its metrics, each with what answers it: the one
// table that the HTTP router (site/pages.cc) and the check of --web.telemetry-path read,
// so that the metrics can never take the path of a page, a page file or an endpoint.
// Every path of the table, and the metrics' path, is served under the route prefix
// (--web.route-prefix, or the path of --web.external-url): with the prefix /echo the map
// page is /echo/map and the metrics /echo/metrics.
#ifndef ECHOROUND_EXPORTER_CONFIG_ROUTES_H_
#define ECHOROUND_EXPORTER_CONFIG_ROUTES_H_

#include <optional>
#include <string>
#include <string_view>

namespace echoround::exporter {

enum class Route {
  kLanding,    // the landing page
  kMapPage,    // the map page and its files
  kMapScript,
  kMapStyle,
  kMapData,    // the map's data
  kProbe,      // one probe of a target
  kProbes,     // the recent probes, or one's log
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
    {"/probes", Route::kProbes},
    {"/-/healthy", Route::kHealthy}, {"/-/ready", Route::kReady},
    {"/-/reload", Route::kReload},   {"/-/quit", Route::kQuit},
};

// The route of |path|; none for a path the table does not have.
constexpr std::optional<Route> routeOf(std::string_view path) {
  for (const RouteEntry& r : kRoutes)
    if (r.path == path) return r.route;
  return std::nullopt;
}

// The path of |path| within |prefix| ("" for the root, else "/a/b" without a trailing
// slash): "/map" for prefix + "/map"; "" for the prefix itself, which has no slash after
// it; none for a path outside the prefix.
constexpr std::optional<std::string_view> pathUnder(std::string_view prefix, std::string_view path) {
  if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view rest = path.substr(prefix.size());
  if (!rest.empty() && rest[0] != '/') return std::nullopt;  // /echoes is not within /echo
  return rest;
}

// A route prefix as given ("/echo", "/echo/", "/"), into its form for pathUnder(): false
// with |why| set unless it starts with "/" and its segments are plain (letters, digits
// and -._~!$&'()*+,;=:@; none empty but the last, none "." or "..").
bool parseRoutePrefix(std::string_view text, std::string* prefix, std::string* why);

// An external URL: http:// or https://, a host with an optional port, and an optional path
// that parseRoutePrefix() takes; no user name, password, query or fragment. |url| gets
// it without a trailing slash and with its scheme in lower case, |path| its path in
// pathUnder()'s form. False with |why| set otherwise.
bool parseExternalURL(std::string_view text, std::string* url, std::string* path, std::string* why);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_CONFIG_ROUTES_H_
