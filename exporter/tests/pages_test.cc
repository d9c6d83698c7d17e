#include "exporter/site/pages.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exporter/config/routes.h"
#include "exporter/base/json.h"
#include "exporter/http/lifecycle.h"
#include "exporter/probing/history.h"
#include "exporter/site/web_assets.h"
#include "exporter/tests/snapshot_builder.h"

namespace echoround::exporter {
namespace {

HttpRequest request(std::string method, std::string path) {
  HttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

// The whole body of |r|, streamed or not.
std::string bodyOf(const HttpReply& r) {
  if (!r.stream) return r.body;
  std::string out;
  while (r.stream(out, 1 << 16)) {
  }
  return out;
}

std::string headerOf(const HttpReply& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "(none)";
}

// The router over one group of one target, with |options|.
HttpHandler handler(SiteOptions options = {}) {
  auto g = SnapshotBuilder("lab")
               .Timing(Millis(1000), Millis(500))
               .Histograms(std::make_shared<const Buckets>(std::vector<double>{0.001}))
               .Host(HostInfo{"192.0.2.1", false, 0, nullptr, "", ""})
               .Target(IPAddress{{192, 0, 2, 1}, ""}, 0, 0)
               .Build(2);
  g->pinged = 1;
  std::vector<std::shared_ptr<const GroupSnapshot>> groups = {g};
  return siteHandler([groups] { return groups; }, [] { return ProcessStatus{}; }, std::move(options));
}

TEST(SiteHandler, AnswersEveryPathOfTheRouteTable) {
  const HttpHandler h = handler();
  for (const RouteEntry& r : kRoutes) {
    SCOPED_TRACE(std::string(r.path));
    const HttpReply got = h(request(r.route == Route::kReload || r.route == Route::kQuit ? "POST" : "GET",
                                    std::string(r.path)));
    // /probe is off without its endpoint, and so are the lifecycle endpoints.
    const int want = r.route == Route::kProbe                                ? 404
                     : r.route == Route::kReload || r.route == Route::kQuit ? 403
                                                                             : 200;
    EXPECT_EQ(got.status, want);
  }
}

TEST(SiteHandler, ServesEachPathWhatItIs) {
  const HttpHandler h = handler();
  const struct {
    const char* path;
    const char* contentType;
    std::string body;  // a part of it
  } kCases[] = {
      {"/metrics", "text/plain; version=0.0.4; charset=utf-8", "echoround_"},
      {"/map", "text/html; charset=utf-8", std::string(webAsset("map.html"))},
      {"/map.js", "text/javascript; charset=utf-8", std::string(webAsset("map.js"))},
      {"/map.css", "text/css; charset=utf-8", std::string(webAsset("map.css"))},
      {"/map.json", "application/json", "\"groups\":[{\"name\":\"lab\""},
      {"/", "text/html; charset=utf-8", "<a href=\"metrics\">metrics</a>"},
      {"/-/healthy", "text/plain; charset=utf-8", "OK\n"},
      {"/-/ready", "text/plain; charset=utf-8", "OK\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    for (const char* method : {"GET", "HEAD"}) {
      const HttpReply r = h(request(method, c.path));
      EXPECT_EQ(r.status, 200) << method;
      EXPECT_EQ(r.contentType, c.contentType) << method;
      EXPECT_NE(bodyOf(r).find(c.body), std::string::npos) << method;
    }
  }
}

TEST(SiteHandler, MovedMetricsLeaveThePagesTheirFiles) {
  SiteOptions options;
  options.telemetryPath = "/probe/metrics";
  const HttpHandler h = handler(options);
  EXPECT_NE(bodyOf(h(request("GET", "/probe/metrics"))).find("echoround_"), std::string::npos);
  EXPECT_EQ(h(request("GET", "/metrics")).status, 404);
  EXPECT_EQ(bodyOf(h(request("GET", "/map.js"))), webAsset("map.js"));
  EXPECT_NE(bodyOf(h(request("GET", "/"))).find("<a href=\"probe/metrics\">metrics</a>"), std::string::npos);
}

TEST(SiteHandler, ServesEveryRouteUnderThePrefixAndNothingOutside) {
  Lifecycle lifecycle;
  SiteOptions at;
  at.routePrefix = "/echo/round";
  at.lifecycle = &lifecycle;
  const HttpHandler plain = handler();
  const HttpHandler h = handler(at);
  std::vector<std::string> paths = {"/metrics"};
  for (const RouteEntry& r : kRoutes)
    if (r.route != Route::kReload && r.route != Route::kQuit) paths.emplace_back(r.path);
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const HttpReply under = h(request("GET", "/echo/round" + path));
    const HttpReply root = plain(request("GET", path));
    EXPECT_EQ(under.status, root.status);
    EXPECT_EQ(under.contentType, root.contentType);
    if (path != "/metrics") {
      EXPECT_EQ(bodyOf(under), bodyOf(root));
    }
    EXPECT_EQ(h(request("GET", path)).status, 404);
    EXPECT_EQ(h(request("GET", "/echo/roundx" + path)).status, 404);
    EXPECT_EQ(h(request("GET", "/echo" + path)).status, 404);
  }
  // The lifecycle endpoints only under the prefix; GET gets the lifecycle's own answer.
  EXPECT_EQ(h(request("GET", "/echo/round/-/quit")).status, 405);
  EXPECT_EQ(h(request("POST", "/-/quit")).status, 404);
  EXPECT_EQ(h(request("POST", "/-/reload")).status, 404);
  // The prefix itself leads on to its landing page, relative or at the external URL.
  HttpReply r = h(request("GET", "/echo/round"));
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(headerOf(r, "Location"), "round/");
  at.externalURL = "https://mon.example/proxied";
  r = handler(at)(request("GET", "/echo/round"));
  EXPECT_EQ(headerOf(r, "Location"), "https://mon.example/proxied/");
  EXPECT_EQ(h(request("GET", "/echo/round/")).status, 200);
  EXPECT_EQ(h(request("GET", "/")).status, 404);
}

TEST(SiteHandler, LandingPageLinksStartWithTheExternalURL) {
  SiteOptions at;
  at.externalURL = "https://mon.example/a&b";
  at.telemetryPath = "/m";
  const std::string page = bodyOf(handler(at)(request("GET", "/")));
  for (const char* link : {"m", "map", "map.json", "probes", "-/healthy"}) {
    EXPECT_NE(page.find(std::string("href=\"https://mon.example/a&amp;b/") + link + "\""), std::string::npos)
        << link << "\n" << page;
  }
  EXPECT_EQ(page.find("a&b"), std::string::npos);
}

TEST(SiteHandler, RecentProbesWithTheirLogsEscaped) {
  ProbeHistory history(10);
  history.Add("192.0.2.1", "<script>x</script>", true, 0.0012, "at=0 msg=\"beginning probe\"\n");
  history.Add("a&b\"'", "", false, 3, "at=0 msg=\"echo lost\"\n");
  SiteOptions with;
  with.history = &history;
  const HttpHandler h = handler(with);
  const HttpReply list = h(request("GET", "/probes"));
  EXPECT_EQ(list.contentType, "text/html; charset=utf-8");
  const std::string page = bodyOf(list);
  EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos) << page;
  EXPECT_NE(page.find("a&amp;b&quot;&#39;"), std::string::npos) << page;
  // The newest first, each with its log's link.
  const std::size_t second = page.find("<a href=\"probes?id=2\">log</a>");
  const std::size_t first = page.find("<a href=\"probes?id=1\">log</a>");
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(second, first);
  EXPECT_NE(page.find("<td>1.200 ms</td>"), std::string::npos) << page;

  HttpRequest one = request("GET", "/probes");
  one.args = {{"id", "1"}};
  const HttpReply log = h(one);
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(log.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(headerOf(log, "X-Content-Type-Options"), "nosniff");
  EXPECT_NE(log.body.find("Probe 1 of 192.0.2.1 (group <script>x</script>)"), std::string::npos) << log.body;
  EXPECT_NE(log.body.find(": success\n\nLogs for the probe:\nat=0 msg=\"beginning probe\"\n"), std::string::npos)
      << log.body;
  const struct {
    const char* id;
    int status;
  } kIds[] = {{"3", 404}, {"0", 404}, {"x", 400}, {"1x", 400}, {"-1", 400}, {"99999999999999999999999", 400}};
  for (const auto& c : kIds) {
    one.args = {{"id", c.id}};
    EXPECT_EQ(h(one).status, c.status) << c.id;
  }
  // Without a history the page says that none are kept.
  EXPECT_NE(bodyOf(handler()(request("GET", "/probes"))).find("No probes are kept"), std::string::npos);
}

TEST(SiteHandler, RefusesWhatItDoesNotServe) {
  Lifecycle lifecycle;
  SiteOptions on;
  on.lifecycle = &lifecycle;
  const struct {
    const char* why;
    SiteOptions options;
    const char* method;
    const char* path;
    int status;
    const char* allow;
    const char* body;
  } kCases[] = {
      {"an unknown path", {}, "GET", "/nope", 404, "(none)", "not found\n"},
      {"a page file's name under another folder", {}, "GET", "/x/map.js", 404, "(none)", "not found\n"},
      {"a trailing slash", {}, "GET", "/metrics/", 404, "(none)", "not found\n"},
      {"POST to a page", {}, "POST", "/map", 405, "GET, HEAD", "method not allowed\n"},
      {"DELETE to an unknown path", {}, "DELETE", "/nope", 405, "GET, HEAD", "method not allowed\n"},
      {"the lifecycle off", {}, "POST", "/-/reload", 403, "(none)",
       "the lifecycle endpoints are off (--web.enable-lifecycle turns them on)\n"},
      {"the lifecycle off, any method", {}, "GET", "/-/quit", 403, "(none)",
       "the lifecycle endpoints are off (--web.enable-lifecycle turns them on)\n"},
      {"the lifecycle on, GET", on, "GET", "/-/reload", 405, "POST", "use POST\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const HttpReply r = handler(c.options)(request(c.method, c.path));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(headerOf(r, "Allow"), c.allow);
    EXPECT_EQ(bodyOf(r), c.body);
  }
  HttpRequest cell = request("GET", "/map.json");
  cell.args = {{"group", "other"}, {"cell", "0"}};
  const HttpReply r = handler()(cell);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(bodyOf(r), "no such cell\n");
}

TEST(SiteHandler, MetricsFollowAcceptAndCompressWhenAsked) {
  const HttpHandler h = handler();
  HttpRequest plain = request("GET", "/metrics");
  const HttpReply text = h(plain);
  EXPECT_EQ(headerOf(text, "Vary"), "Accept");
  EXPECT_FALSE(text.gzip);
  HttpRequest proto = plain;
  proto.accept = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
  proto.acceptEncoding = "gzip";
  const HttpReply binary = h(proto);
  EXPECT_EQ(binary.contentType.rfind("application/vnd.google.protobuf", 0), 0u) << binary.contentType;
  EXPECT_TRUE(binary.gzip);
  EXPECT_FALSE(bodyOf(binary).empty());
}

TEST(Pages, EscapeNamesForHTMLAndJSON) {
  EXPECT_EQ(htmlEscape("<b a=\"1\">&'"), "&lt;b a=&quot;1&quot;&gt;&amp;&#39;");
  std::string j;
  appendJSONString(j, "a\"\\</script>\n\x01");
  EXPECT_EQ(j, "\"a\\\"\\\\\\u003c/script\\u003e\\u000a\\u0001\"");
  auto g = SnapshotBuilder("<b>").Host(HostInfo{"<img src=x>", false, 0, nullptr, "", ""}).Build(0);
  EXPECT_EQ(landingPage({g}).find("<b>"), std::string::npos);
  EXPECT_NE(landingPage({g}).find("&lt;b&gt;"), std::string::npos);
}

}  // namespace
}  // namespace echoround::exporter
