#include "exporter/config/flags.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exporter/config/routes.h"

namespace echoround::exporter {
namespace {

std::optional<Options> parse(std::vector<std::string> args, std::string* err) {
  return parseOptions(args, err);
}

TEST(ParseOptions, TelemetryPathIsRefusedOnEveryPathOfTheRouteTable) {
  for (const RouteEntry& r : kRoutes) {
    const std::string path(r.path);
    SCOPED_TRACE(path);
    std::string err;
    EXPECT_FALSE(parse({"--web.telemetry-path=" + path}, &err));
    EXPECT_EQ(err, "invalid --web.telemetry-path \"" + path +
                       "\": want a path such as /metrics, not another endpoint's");
  }
  // The map page's files, which the check once let through.
  for (const char* path : {"/map.js", "/map.css"}) EXPECT_FALSE(validTelemetryPath(path)) << path;
}

TEST(ParseOptions, TelemetryPathTakesAnyOtherPath) {
  const struct { const char* path; bool ok; } kCases[] = {
      {"/metrics", true},   {"/probe/metrics", true}, {"/map.json.gz", true}, {"/-/metrics", true},
      {"metrics", false},   {"/", false},             {"/a b", false},        {"/a?b", false},
      {"/a#b", false},      {"/\x7f", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(validTelemetryPath(c.path), c.ok);
    std::string err;
    const std::optional<Options> o = parse({"--web.telemetry-path", c.path}, &err);
    EXPECT_EQ(o.has_value(), c.ok) << err;
    if (o) {
      EXPECT_EQ(o->telemetryPath, c.path);
    }
  }
}

TEST(ParseOptions, RoutePrefixAndExternalURL) {
  const struct {
    std::vector<std::string> args;
    const char* prefix;  // null: refused
    const char* url;
    const char* err;
  } kCases[] = {
      {{}, "", "", ""},
      {{"--web.route-prefix=/"}, "", "", ""},
      {{"--web.route-prefix=/echo/"}, "/echo", "", ""},
      {{"--web.route-prefix", "/a/b-c.d_e~"}, "/a/b-c.d_e~", "", ""},
      // The external URL's path is the default prefix; a prefix given wins.
      {{"--web.external-url=HTTPS://mon.example:8443/echo/"}, "/echo", "https://mon.example:8443/echo", ""},
      {{"--web.external-url=http://[2001:db8::1]:80"}, "", "http://[2001:db8::1]:80", ""},
      {{"--web.external-url=http://mon.example/proxied", "--web.route-prefix=/"}, "", "http://mon.example/proxied", ""},
      {{"--web.route-prefix=echo"}, nullptr, "",
       "invalid --web.route-prefix \"echo\": it does not start with /; want a path such as /echoround"},
      {{"--web.route-prefix="}, nullptr, "",
       "invalid --web.route-prefix \"\": it does not start with /; want a path such as /echoround"},
      {{"--web.route-prefix=/a//b"}, nullptr, "",
       "invalid --web.route-prefix \"/a//b\": it has an empty segment (//); want a path such as /echoround"},
      {{"--web.route-prefix=/a/../b"}, nullptr, "",
       "invalid --web.route-prefix \"/a/../b\": it has a segment \"..\"; want a path such as /echoround"},
      {{"--web.route-prefix=/a?b"}, nullptr, "",
       "invalid --web.route-prefix \"/a?b\": it has a character that a path must escape; want a path such as /echoround"},
      {{"--web.route-prefix=/<b>"}, nullptr, "",
       "invalid --web.route-prefix \"/<b>\": it has a character that a path must escape; want a path such as /echoround"},
      {{"--web.route-prefix=/a%20b"}, nullptr, "",
       "invalid --web.route-prefix \"/a%20b\": it has a character that a path must escape; want a path such as /echoround"},
      {{"--web.external-url=mon.example/echo"}, nullptr, "",
       "invalid --web.external-url \"mon.example/echo\": it does not start with http:// or https://; want a URL such as https://monitor.example/echoround"},
      {{"--web.external-url=ftp://mon.example/"}, nullptr, "",
       "invalid --web.external-url \"ftp://mon.example/\": it does not start with http:// or https://; want a URL such as https://monitor.example/echoround"},
      {{"--web.external-url=https://user:pw@mon.example/"}, nullptr, "",
       "invalid --web.external-url \"https://user:pw@mon.example/\": it has a user name or password; want a URL such as https://monitor.example/echoround"},
      {{"--web.external-url=https://mon.example/?a=1"}, nullptr, "",
       "invalid --web.external-url \"https://mon.example/?a=1\": it has a query or fragment; want a URL such as https://monitor.example/echoround"},
      {{"--web.external-url=https://"}, nullptr, "",
       "invalid --web.external-url \"https://\": its host or port is malformed; want a URL such as https://monitor.example/echoround"},
      {{"--web.external-url=https://mon.example:99999"}, nullptr, "",
       "invalid --web.external-url \"https://mon.example:99999\": its host or port is malformed; want a URL such as https://monitor.example/echoround"},
      {{"--web.external-url=https://mon\"x/"}, nullptr, "",
       "invalid --web.external-url \"https://mon\"x/\": its host or port is malformed; want a URL such as https://monitor.example/echoround"},
      {{"--web.external-url=https://mon.example/a/./b"}, nullptr, "",
       "invalid --web.external-url \"https://mon.example/a/./b\": its path: it has a segment \".\"; want a URL such as https://monitor.example/echoround"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    std::string err;
    const std::optional<Options> o = parse(c.args, &err);
    ASSERT_EQ(o.has_value(), c.prefix != nullptr) << err;
    if (!o) {
      EXPECT_EQ(err, c.err);
      continue;
    }
    EXPECT_EQ(routePrefix(*o), c.prefix);
    EXPECT_EQ(o->externalURL, c.url);
  }
}

TEST(ParseOptions, ReadsFlagsInBothFormsAndTargetsAfterThem) {
  std::string err;
  const std::optional<Options> o =
      parse({"--config.file=a.yml", "--web.listen-address", "127.0.0.1:9", "--web.enable-lifecycle",
             "--log.level=debug", "--log.format", "json", "--shard=2/3", "--targets.max=10",
             "--probe.allow=192.0.2.0/24", "192.0.2.1", "--", "-x.example"},
            &err);
  ASSERT_TRUE(o) << err;
  EXPECT_EQ(o->configFile, "a.yml");
  EXPECT_EQ(o->listenAddresses, std::vector<std::string>{"127.0.0.1:9"});
  EXPECT_TRUE(o->enableLifecycle);
  EXPECT_EQ(o->logLevel, LogLevel::kDebug);
  EXPECT_EQ(o->logFormat, LogFormat::kJSON);
  EXPECT_EQ(o->shard.k, 2u);
  EXPECT_EQ(o->shard.n, 3u);
  EXPECT_EQ(o->maxTargets, 10u);
  ASSERT_EQ(o->probeAllow.size(), 1u);
  ASSERT_EQ(o->targets.size(), 2u);
  EXPECT_EQ(o->targets[0].text, "192.0.2.1");
  EXPECT_EQ(o->targets[1].text, "-x.example");  // after "--", a target
  EXPECT_TRUE(parse({"--web.enable-lifecycle=false"}, &err).value().enableLifecycle == false);
  EXPECT_FALSE(o->probeLookups);
  EXPECT_TRUE(parse({"--probe.enable-lookups"}, &err).value().probeLookups);
  EXPECT_FALSE(parse({"--probe.enable-lookups=false"}, &err).value().probeLookups);
}

TEST(ParseOptions, RefusesABadCommandLineWithItsReason) {
  const struct { std::vector<std::string> args; const char* err; } kCases[] = {
      {{"--nope"}, "unknown flag --nope"},
      {{"--config.file"}, "flag --config.file needs a value"},
      {{"--targets.max=0"}, "invalid --targets.max \"0\": want a whole number of targets, at least 1"},
      {{"--targets.max=1x"}, "invalid --targets.max \"1x\": want a whole number of targets, at least 1"},
      {{"--web.enable-lifecycle=yes"}, "invalid value \"yes\" for --web.enable-lifecycle: want true or false"},
      {{"--probe.enable-lookups=1"}, "invalid value \"1\" for --probe.enable-lookups: want true or false"},
      {{"--log.level=loud"}, "invalid --log.level \"loud\": want debug, info, warn or error"},
      {{"--log.format=xml"}, "invalid --log.format \"xml\": want logfmt or json"},
      {{"999.1.1.1"}, "invalid target: invalid IPv4 address \"999.1.1.1\""},
      {{"--web.listen-address=:9", "--web.listen-address", ":9"},
       "--web.listen-address \":9\" is given twice"},
      {{"--web.systemd-socket=1"}, "invalid value \"1\" for --web.systemd-socket: want true or false"},
      {{"--probe.timeout-offset=-500ms"}, "invalid --probe.timeout-offset \"-500ms\": want a duration from 0s to 10s"},
      {{"--probe.timeout-offset=10001ms"}, "invalid --probe.timeout-offset \"10001ms\": want a duration from 0s to 10s"},
      {{"--probe.timeout-offset=0.5"}, "invalid --probe.timeout-offset \"0.5\": want a duration from 0s to 10s"},
      {{"--targets.interval=9ms", "192.0.2.1"},
       "invalid --targets.interval \"9ms\": want a duration of at least 10ms"},
      {{"--targets.size=65508", "192.0.2.1"},
       "invalid --targets.size \"65508\": want a whole number of bytes from 8 to 65507"},
      {{"--targets.size=56B", "192.0.2.1"},
       "invalid --targets.size \"56B\": want a whole number of bytes from 8 to 65507"},
      {{"--targets.size=56"},
       "--targets.interval, --targets.size and --targets.rtt-buckets set the command-line "
       "targets' group: give targets too"},
      {{"--web.systemd-socket", "--web.listen-address=127.0.0.1:9"},
       "--web.systemd-socket and --web.listen-address exclude each other: with socket "
       "activation the socket unit's ListenStream= says where to listen"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    std::string err;
    EXPECT_FALSE(parse(c.args, &err));
    EXPECT_EQ(err, c.err);
  }
}

TEST(ParseOptions, ReadsTheCheckTheProbeOffsetAndTheCommandLineGroupsSettings) {
  std::string err;
  const std::optional<Options> defaults = parse({}, &err);
  ASSERT_TRUE(defaults) << err;
  EXPECT_FALSE(defaults->configCheck);
  EXPECT_EQ(defaults->probeTimeoutOffset, Millis(500));
  EXPECT_FALSE(defaults->targetSettings.Any());
  const std::optional<Options> o =
      parse({"--config.check", "--probe.timeout-offset=0s", "--targets.interval", "250ms",
             "--targets.size=56", "--targets.rtt-buckets=0.0005,0.001,2", "192.0.2.1"},
            &err);
  ASSERT_TRUE(o) << err;
  EXPECT_TRUE(o->configCheck);
  EXPECT_EQ(o->probeTimeoutOffset, Millis(0));
  EXPECT_EQ(o->targetSettings.interval, Millis(250));
  EXPECT_EQ(o->targetSettings.size, 56);
  EXPECT_EQ(o->targetSettings.buckets, (std::vector<double>{0.0005, 0.001, 2}));
  EXPECT_EQ(parse({"--probe.timeout-offset=10s"}, &err).value().probeTimeoutOffset, Millis(10000));
}

TEST(ParseOptions, BucketListsArePositiveIncreasingBoundsWithCommasBetween) {
  const struct {
    const char* text;
    bool ok;
  } kCases[] = {
      {"1", true},     {"0.001,0.01,1e1", true}, {"", false},      {"0.1,", false},  {",0.1", false},
      {"0.1,,1", false}, {"0.1, 1", false},      {"0,1", false},   {"-1,1", false},  {"1,1", false},
      {"2,1", false},  {"inf", false},           {"nan", false},   {"1s", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::vector<double> bounds{7};
    EXPECT_EQ(parseBucketList(c.text, &bounds), c.ok);
    if (!c.ok) {
      EXPECT_EQ(bounds, std::vector<double>{7});  // left as it was
    }
  }
}

TEST(ParseOptions, ListenAddressesInOrderOrTheDefaultOrNoneWithSystemd) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> want;
    bool systemd;
  } kCases[] = {
      {{}, {":9719"}, false},
      {{"--web.listen-address=127.0.0.1:9", "--web.listen-address", "[::1]:9"},
       {"127.0.0.1:9", "[::1]:9"}, false},
      {{"--web.listen-address=127.0.0.1:9", "--web.listen-address=127.0.0.1:10"},
       {"127.0.0.1:9", "127.0.0.1:10"}, false},
      {{"--web.systemd-socket"}, {}, true},
      {{"--web.systemd-socket=false", "--web.listen-address=:9"}, {":9"}, false},
  };
  for (const auto& c : kCases) {
    std::string err;
    const std::optional<Options> o = parse(c.args, &err);
    ASSERT_TRUE(o) << err;
    EXPECT_EQ(listenAddresses(*o), c.want);
    EXPECT_EQ(o->systemdSocket, c.systemd);
  }
}

TEST(ParseOptions, ScrapeMemoryTakesASizeOfAtLeastAMebibyte) {
  const struct {
    const char* value;
    std::size_t bytes;  // 0: refused
  } kCases[] = {
      {"256MiB", std::size_t{256} << 20}, {"1GiB", std::size_t{1} << 30}, {"2048KiB", std::size_t{2} << 20},
      {"1048576", std::size_t{1} << 20},  {"1048576B", std::size_t{1} << 20},
      {"1048575", 0},  // below a mebibyte
      {"1.5MiB", 0},   {"MiB", 0}, {"", 0}, {"1TiB", 0}, {"64mb", 0}, {"-1MiB", 0},
      {"99999999999999999999", 0}, {"17179869184GiB", 0},  // past 64 bits
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    std::string err;
    const std::optional<Options> o = parse({std::string("--web.max-scrape-memory=") + c.value}, &err);
    if (c.bytes == 0) {
      EXPECT_FALSE(o);
      EXPECT_EQ(err, "invalid --web.max-scrape-memory \"" + std::string(c.value) +
                         "\": want a size of at least 1MiB, such as 256MiB");
    } else {
      ASSERT_TRUE(o) << err;
      EXPECT_EQ(o->maxScrapeMemory, c.bytes);
    }
  }
  std::string err;
  EXPECT_EQ(parse({}, &err)->maxScrapeMemory, 0u);  // the default that follows the targets
}

}  // namespace
}  // namespace echoround::exporter
