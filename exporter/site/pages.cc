// The endpoints' router and the landing page: which handler a request's path goes to,
// with its methods, and the pages and files it serves.
#include "exporter/site/pages.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include "exporter/base/exposition.h"
#include "exporter/config/routes.h"
#include "exporter/scrape/metrics_proto.h"
#include "exporter/scrape/negotiation.h"
#include "exporter/site/map_json.h"
#include "exporter/site/web_assets.h"

namespace echoround::exporter {
namespace {

constexpr const char* kHTML = "text/html; charset=utf-8";

// The map page's files, by route.
struct PageFile {
  Route route;
  std::string_view file;  // in exporter/site/web/
  const char* contentType;
};
constexpr PageFile kPageFiles[] = {
    {Route::kMapPage, "map.html", kHTML},
    {Route::kMapScript, "map.js", "text/javascript; charset=utf-8"},
    {Route::kMapStyle, "map.css", "text/css; charset=utf-8"},
};

}  // namespace

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string landingPage(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups,
                        std::string_view telemetryPath, std::string_view externalURL) {
  const std::string base = externalURL.empty() ? "" : htmlEscape(externalURL) + "/";
  std::string out =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>echoround exporter</title>"
      "<style>body{font-family:sans-serif;margin:2em}td,th{padding:2px 10px;text-align:left}"
      "</style></head><body>\n<h1>echoround exporter</h1>\n<p>Version " +
      htmlEscape(ECHOROUND_EXPORTER_VERSION) +
      "</p>\n<ul><li><a href=\"" + base + htmlEscape(telemetryPath.substr(1)) +
      "\">metrics</a></li><li><a href=\"" + base + "map\">map</a></li><li><a href=\"" + base +
      "map.json\">map data</a></li><li><a href=\"" + base + "probes\">recent probes</a></li><li><a href=\"" +
      base + "-/healthy\">health</a></li></ul>\n"
      "<table><tr><th>group</th><th>targets</th><th>interval</th><th>timeout</th>"
      "<th>cycles</th><th>last error</th></tr>\n";
  for (const auto& g : groups) {
    const std::string err = g->stats->lastError();
    out += "<tr><td>" + htmlEscape(g->name) + "</td><td>" + std::to_string(g->pinged) +
           "</td><td>" + durationText(g->interval) + "</td><td>" + durationText(g->timeout) +
           "</td><td>" + std::to_string(g->stats->cycles.load()) + "</td><td>" +
           htmlEscape(err) + "</td></tr>\n";
  }
  out += "</table>\n</body></html>\n";
  return out;
}

namespace {

// "2026-05-01T12:00:00Z".
std::string utcText(std::chrono::system_clock::time_point at) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// "12.345 ms".
std::string millisText(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f ms", seconds * 1000);
  return buf;
}

}  // namespace

std::string probesPage(const ProbeHistory* history) {
  std::string out =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>echoround exporter: recent probes</title>"
      "<style>body{font-family:sans-serif;margin:2em}td,th{padding:2px 10px;text-align:left}"
      "</style></head><body>\n<h1>Recent probes</h1>\n";
  if (history == nullptr || history->limit() == 0) {
    out += "<p>No probes are kept (--history.limit=0).</p>\n</body></html>\n";
    return out;
  }
  const std::vector<HistoryEntry> recent = history->Recent();
  out += "<p>The last " + std::to_string(recent.size()) + " of at most " + std::to_string(history->limit()) +
         ", the newest first.</p>\n<table><tr><th>id</th><th>time</th><th>target</th><th>group</th>"
         "<th>result</th><th>duration</th><th>log</th></tr>\n";
  for (const HistoryEntry& e : recent) {
    const std::string id = std::to_string(e.id);
    out += "<tr><td>" + id + "</td><td>" + utcText(e.at) + "</td><td>" + htmlEscape(e.target) + "</td><td>" +
           htmlEscape(e.group) + "</td><td>" + (e.success ? "success" : "failure") + "</td><td>" +
           millisText(e.seconds) + "</td><td><a href=\"probes?id=" + id + "\">log</a></td></tr>\n";
  }
  out += "</table>\n</body></html>\n";
  return out;
}

namespace {

// /probes, or ?id=N: one probe's log as plain text.
HttpReply probesReply(const HttpRequest& req, const ProbeHistory* history, bool gzip) {
  HttpReply r;
  r.gzip = gzip;
  r.headers.emplace_back("Cache-Control", "no-store");
  const std::string idText = req.arg("id");
  if (idText.empty()) {
    r.contentType = kHTML;
    r.body = probesPage(history);
    return r;
  }
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
  if (ec != std::errc() || end != idText.data() + idText.size()) return textReply(400, "invalid id: want a number\n");
  const std::optional<HistoryEntry> e = history != nullptr ? history->Find(id) : std::nullopt;
  if (!e) return textReply(404, "no such probe: it is not or no longer kept\n");
  // Plain text, never taken for a page, though the client chose the target's text.
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = "Probe " + std::to_string(e->id) + " of " + e->target +
           (e->group.empty() ? "" : " (group " + e->group + ")") + " at " + utcText(e->at) + ": " +
           (e->success ? "success" : "failure") + "\n\nLogs for the probe:\n" + e->log;
  return r;
}

// POST /-/reload and /-/quit: refused unless enabled, and for any other method.
HttpReply lifecycleReply(const HttpRequest& req, Route route, Lifecycle* lifecycle) {
  // A reload reads and applies the configuration; more than this is a stuck one.
  constexpr std::chrono::milliseconds kReloadWait{30'000};
  if (lifecycle == nullptr)
    return textReply(403, "the lifecycle endpoints are off (--web.enable-lifecycle turns them on)\n");
  if (req.method != "POST") {
    HttpReply r = textReply(405, "use POST\n");
    r.headers.emplace_back("Allow", "POST");
    return r;
  }
  // A web page can make the operator's browser send this request; a command-line client
  // sends neither of these headers.
  const std::string refusal = crossSiteRefusal(req.header("Origin"), req.header("Sec-Fetch-Site"), req.header("Host"));
  if (!refusal.empty()) return textReply(403, "refused: " + refusal + "\n");
  if (route == Route::kQuit) {
    HttpReply r = textReply(200, "stopping\n");
    r.afterSent = [lifecycle] { lifecycle->Quit(); };
    return r;
  }
  std::string err;
  if (!lifecycle->Reload(kReloadWait, &err)) return textReply(500, "reload failed: " + err + "\n");
  return textReply(200, "reloaded\n");
}

// The metrics in the format the request's Accept header prefers, streamed.
HttpReply metricsReply(const SnapshotSource& snapshots, const StatusSource& status, const HttpRequest& req,
                       bool gzip, BodyMemory* bodies) {
  HttpReply r;
  r.gzip = gzip;
  r.headers.emplace_back("Vary", "Accept");
  const bool protobuf = acceptsProtobuf(req.accept);
  r.contentType = std::string(protobuf ? kProtobufContentType : kExpositionContentType);
  BodyMemory& memory = bodies != nullptr ? *bodies : BodyMemory::unbounded();
  std::shared_ptr<const BodyFigures> figures = memory.Take(snapshots(), req.client, readerBytes(gzip));
  if (figures == nullptr) {
    HttpReply busy = textReply(503, "the scrapes in progress hold the memory they may; try again later\n");
    busy.headers.emplace_back("Retry-After", "1");
    return busy;
  }
  if (protobuf) {
    auto body = std::make_shared<MetricsProtoBody>(std::move(figures), status());
    r.stream = [body](std::string& out, std::size_t want) { return body->Next(out, want); };
  } else {
    auto body = std::make_shared<MetricsBody>(std::move(figures), status());
    r.stream = [body](std::string& out, std::size_t want) { return body->Next(out, want); };
  }
  return r;
}

// The map's data, or one cell's (?group=G&cell=N).
HttpReply mapDataReply(const HttpRequest& req, const SnapshotSource& snapshots, bool gzip) {
  HttpReply r;
  r.contentType = "application/json";
  r.headers.emplace_back("Cache-Control", "no-store");
  r.gzip = gzip;
  const std::string cell = req.arg("cell");
  if (cell.empty()) {
    r.body = mapJSON(snapshots(), req.arg("v"));
  } else if (!mapCellJSON(snapshots(), req.arg("group"), cell, &r.body)) {
    return textReply(404, "no such cell\n");
  }
  return r;
}

// The route prefix itself ("/echo"): on to "/echo/", where the landing page's relative
// links resolve within the prefix. The redirect names the external URL when there is one,
// else the prefix's last segment, which resolves the same behind a proxy that maps the
// prefix elsewhere.
HttpReply prefixRedirect(std::string_view prefix, const std::string& externalURL) {
  HttpReply r = textReply(301, "moved\n");
  const std::string_view last = prefix.substr(prefix.rfind('/') + 1);
  r.headers.emplace_back("Location", externalURL.empty() ? std::string(last) + "/" : externalURL + "/");
  return r;
}

// One of the map page's files; false for a route that is none.
bool pageFileReply(Route route, bool gzip, HttpReply* r) {
  for (const PageFile& f : kPageFiles) {
    if (route != f.route) continue;
    r->contentType = f.contentType;
    r->gzip = gzip;
    r->body = std::string(webAsset(f.file));
    return true;
  }
  return false;
}

}  // namespace

HttpHandler siteHandler(SnapshotSource snapshots, StatusSource status, SiteOptions options) {
  return [snapshots = std::move(snapshots), status = std::move(status),
          options = std::move(options)](const HttpRequest& req) {
    const std::optional<std::string_view> path = pathUnder(options.routePrefix, req.path);
    if (!path) return textReply(404, "not found\n");
    const std::optional<Route> route = routeOf(*path);
    const bool gzip = acceptsGzip(req.acceptEncoding);
    if (route == Route::kReload || route == Route::kQuit) return lifecycleReply(req, *route, options.lifecycle);
    if (req.method != "GET" && req.method != "HEAD") {
      HttpReply r = textReply(405, "method not allowed\n");
      r.headers.emplace_back("Allow", "GET, HEAD");
      return r;
    }
    if (path->empty()) return prefixRedirect(options.routePrefix, options.externalURL);
    if (route == Route::kProbe && options.probe != nullptr) return options.probe->Serve(req);
    if (*path == options.telemetryPath) return metricsReply(snapshots, status, req, gzip, options.bodies);
    if (!route) return textReply(404, "not found\n");
    HttpReply r;
    if (pageFileReply(*route, gzip, &r)) return r;
    switch (*route) {
      case Route::kMapData:
        return mapDataReply(req, snapshots, gzip);
      case Route::kProbes:
        return probesReply(req, options.history, gzip);
      case Route::kLanding:
        r.contentType = kHTML;
        r.body = landingPage(snapshots(), options.telemetryPath, options.externalURL);
        return r;
      case Route::kHealthy:
        return textReply(200, "OK\n");
      case Route::kReady:
        // Ready once it answers: the configuration is loaded and the groups run before
        // the server starts.
        return textReply(200, "OK\n");
      default:  // /probe without the endpoint; the page files and lifecycle paths above
        return textReply(404, "not found\n");
    }
  };
}

}  // namespace echoround::exporter
