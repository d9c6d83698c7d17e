// The command line's reader: each flag checked and stored in Options, the usage text and
// --version.
#include "exporter/config/flags.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "exporter/config/probe_allow.h"
#include "exporter/config/routes.h"

namespace echoround::exporter {

std::string usageText() {
  return std::string(
             "usage: echoround-exporter [--config.file=FILE] [--config.check]\n"
             "                          [--web.systemd-socket |\n"
             "                           --web.listen-address=HOST:PORT ...]\n"
             "                          [--web.config.file=FILE] [--web.telemetry-path=PATH]\n"
             "                          [--web.route-prefix=PATH] [--web.external-url=URL]\n"
             "                          [--web.enable-lifecycle] [--log.level=LEVEL]\n"
             "                          [--log.format=FORMAT] [--probe.allow=LIST]\n"
             "                          [--probe.enable-lookups] [--probe.timeout-offset=TIME]\n"
             "                          [--history.limit=N] [--shard=K/N] [--targets.max=N]\n"
             "                          [--targets.interval=TIME] [--targets.size=BYTES]\n"
             "                          [--targets.rtt-buckets=LIST]\n"
             "                          [--web.max-scrape-memory=SIZE]\n"
             "                          [--resolve.timeout=TIME] [TARGET ...]\n"
             "\n"
             "Pings every TARGET (host name, IPv4/IPv6 address or CIDR prefix) and the\n"
             "targets of the configuration file, and serves Prometheus metrics.\n"
             "\n"
             "  --config.file=FILE          YAML configuration; reloaded on SIGHUP\n"
             "  --config.check              check the configuration files as a start would,\n"
             "                              say what is wrong or that they are good, and exit\n"
             "  --web.listen-address=ADDR   where to serve HTTP; given again, each address too\n"
             "                              (default \"") +
         kDefaultListenAddress +
         "\": every address)\n"
         "  --web.systemd-socket        serve on the sockets that systemd passes (a .socket\n"
         "                              unit) instead of --web.listen-address\n"
         "  --web.config.file=FILE      TLS and basic auth (the exporters' web configuration)\n"
         "  --web.telemetry-path=PATH   where to serve the metrics (default \"" +
         kDefaultTelemetryPath +
         "\"),\n"
         "                              within the route prefix\n"
         "  --web.route-prefix=PATH     serve every endpoint and page under PATH (default:\n"
         "                              the path of --web.external-url, else /)\n"
         "  --web.external-url=URL      the URL users reach the exporter at, such as behind\n"
         "                              a reverse proxy; the pages' links use it\n"
         "  --web.enable-lifecycle      allow POST /-/reload and POST /-/quit\n"
         "  --log.level=LEVEL           debug, info (the default), warn or error\n"
         "  --log.format=FORMAT         logfmt (the default) or json\n"
         "  --probe.allow=LIST          /probe may also probe these addresses and prefixes\n"
         "                              (commas between; default: the groups' targets only)\n"
         "  --probe.enable-lookups      /probe looks up a name that no group has\n"
         "  --probe.timeout-offset=TIME what /probe leaves of Prometheus' scrape timeout for\n"
         "                              its reply (default " +
         durationText(kDefaultProbeTimeoutOffset) + ", at most " + durationText(kMaxProbeTimeoutOffset) +
         ")\n"
         "  --history.limit=N           recent probes that /probes shows with their logs\n"
         "                              (default " + std::to_string(kDefaultHistoryLimit) + ", at most " +
         std::to_string(kMaxHistoryLimit) + "; 0: none)\n"
         "  --shard=K/N                 keep the targets of shard K of N (default 1/1)\n"
         "  --targets.max=N             refuse a configuration of more targets (default " +
         std::to_string(kDefaultMaxTargets) + ")\n"
         "  --targets.interval=TIME     the command-line targets' interval (default " +
         durationText(kDefaultInterval) + ")\n"
         "  --targets.size=BYTES        their echo data bytes, " + std::to_string(kMinPacketSize) + " to " +
         std::to_string(kMaxPacketSize) + " (default " + std::to_string(kDefaultPacketSize) + ")\n"
         "  --targets.rtt-buckets=LIST  their round-trip buckets' upper bounds in seconds\n"
         "                              (commas between; default: the configuration's)\n"
         "  --web.max-scrape-memory=SIZE\n"
         "                              memory that metrics bodies in progress may hold, all\n"
         "                              clients together, one client half (such as 256MiB;\n"
         "                              default: twice one scrape's figures, and 40MiB)\n"
         "  --resolve.timeout=TIME      a name lookup without an outcome after TIME has\n"
         "                              failed (default " +
         durationText(kDefaultLookupDeadline) + ")\n"
         "  -h, --help                  show this text\n"
         "  --version                   show the version\n"
         "\n"
         "Command-line targets join the group \"default\". Endpoints: the metrics, /map,\n"
         "/map.json, /probe, /probes, /-/healthy, /-/ready, /-/reload, /-/quit and /, each under\n"
         "the route prefix.\n";
}

bool validTelemetryPath(const std::string& path) {
  if (path.size() < 2 || path[0] != '/') return false;
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b == 0x7f || c == '?' || c == '#') return false;
  }
  return !routeOf(path).has_value();
}

bool parseByteSize(const std::string& text, std::uint64_t* bytes) {
  static const struct {
    const char* unit;
    int shift;
  } kUnits[] = {{"", 0}, {"B", 0}, {"KiB", 10}, {"MiB", 20}, {"GiB", 30}};
  std::uint64_t n = 0;
  const char* const end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || at == text.data()) return false;
  const std::string_view unit(at, static_cast<std::size_t>(end - at));
  for (const auto& u : kUnits) {
    if (unit != u.unit) continue;
    if (n > (UINT64_MAX >> u.shift)) return false;
    *bytes = n << u.shift;
    return true;
  }
  return false;
}

bool parseBucketList(const std::string& text, std::vector<double>* bounds) {
  std::vector<double> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    double v = 0;
    const char* const first = text.data() + at;
    const char* const last = text.data() + comma;
    const auto [end, ec] = std::from_chars(first, last, v);
    if (first == last || ec != std::errc() || end != last || !std::isfinite(v) || !(v > 0) ||
        (!out.empty() && v <= out.back()))
      return false;
    out.push_back(v);
    if (comma == text.size()) break;
    at = comma + 1;
  }
  *bounds = std::move(out);
  return true;
}

namespace {

// The flags that take a value.
constexpr const char* kValued[] = {"--config.file",          "--web.listen-address",
                                   "--web.config.file",      "--web.telemetry-path",
                                   "--log.level",            "--log.format",
                                   "--probe.allow",          "--probe.timeout-offset",
                                   "--shard",                "--targets.max",
                                   "--targets.interval",     "--targets.size",
                                   "--targets.rtt-buckets",  "--web.max-scrape-memory",
                                   "--resolve.timeout",      "--web.route-prefix",
                                   "--web.external-url",     "--history.limit"};

// A switch (--config.check, --web.enable-lifecycle, --web.systemd-socket,
// --probe.enable-lookups) into |on|: alone (|eq| npos) or with "=true" or "=false".
bool readSwitch(const std::string& arg, std::size_t eq, bool* on, std::string* err) {
  const std::string v = eq == std::string::npos ? "true" : arg.substr(eq + 1);
  if (v != "true" && v != "false") {
    *err = "invalid value \"" + v + "\" for " + arg.substr(0, eq) + ": want true or false";
    return false;
  }
  *on = v == "true";
  return true;
}

// The value of flag |name| (one of kValued) into |o|.
bool readValue(const std::string& name, const std::string& value, Options* o, std::string* err) {
  if (name == "--config.file") {
    o->configFile = value;
  } else if (name == "--web.listen-address") {
    if (std::find(o->listenAddresses.begin(), o->listenAddresses.end(), value) !=
        o->listenAddresses.end()) {
      *err = "--web.listen-address \"" + value + "\" is given twice";
      return false;
    }
    o->listenAddresses.push_back(value);
  } else if (name == "--targets.max") {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n == 0) {
      *err = "invalid --targets.max \"" + value + "\": want a whole number of targets, at least 1";
      return false;
    }
    o->maxTargets = n;
  } else if (name == "--history.limit") {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n > kMaxHistoryLimit) {
      *err = "invalid --history.limit \"" + value + "\": want a whole number of probes from 0 to " +
             std::to_string(kMaxHistoryLimit);
      return false;
    }
    o->historyLimit = static_cast<std::size_t>(n);
  } else if (name == "--web.max-scrape-memory") {
    std::uint64_t n = 0;
    if (!parseByteSize(value, &n) || n < kMinScrapeMemory) {
      *err = "invalid --web.max-scrape-memory \"" + value + "\": want a size of at least 1MiB, such as 256MiB";
      return false;
    }
    o->maxScrapeMemory = static_cast<std::size_t>(n);
  } else if (name == "--resolve.timeout") {
    const std::optional<Millis> d = parseDuration(value);
    if (!d || *d < kMinLookupDeadline || *d > kMaxLookupDeadline) {
      *err = "invalid --resolve.timeout \"" + value + "\": want a duration from " +
             durationText(kMinLookupDeadline) + " to " + durationText(kMaxLookupDeadline);
      return false;
    }
    o->resolveTimeout = *d;
  } else if (name == "--probe.timeout-offset") {
    const std::optional<Millis> d = parseDuration(value);
    if (!d || *d > kMaxProbeTimeoutOffset) {
      *err = "invalid --probe.timeout-offset \"" + value + "\": want a duration from 0s to " +
             durationText(kMaxProbeTimeoutOffset);
      return false;
    }
    o->probeTimeoutOffset = *d;
  } else if (name == "--targets.interval") {
    const std::optional<Millis> d = parseDuration(value);
    if (!d || *d < kMinInterval) {
      *err = "invalid --targets.interval \"" + value + "\": want a duration of at least " +
             durationText(kMinInterval);
      return false;
    }
    o->targetSettings.interval = *d;
  } else if (name == "--targets.size") {
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n < kMinPacketSize ||
        n > kMaxPacketSize) {
      *err = "invalid --targets.size \"" + value + "\": want a whole number of bytes from " +
             std::to_string(kMinPacketSize) + " to " + std::to_string(kMaxPacketSize);
      return false;
    }
    o->targetSettings.size = n;
  } else if (name == "--targets.rtt-buckets") {
    if (!parseBucketList(value, &o->targetSettings.buckets)) {
      *err = "invalid --targets.rtt-buckets \"" + value +
             "\": want upper bounds in seconds, positive and increasing, commas between";
      return false;
    }
  } else if (name == "--web.config.file") {
    o->webConfigFile = value;
  } else if (name == "--web.telemetry-path") {
    if (!validTelemetryPath(value)) {
      *err = "invalid --web.telemetry-path \"" + value +
             "\": want a path such as /metrics, not another endpoint's";
      return false;
    }
    o->telemetryPath = value;
  } else if (name == "--web.route-prefix") {
    std::string prefix, why;
    if (!parseRoutePrefix(value, &prefix, &why)) {
      *err = "invalid --web.route-prefix \"" + value + "\": " + why + "; want a path such as /echoround";
      return false;
    }
    o->routePrefix = std::move(prefix);
  } else if (name == "--web.external-url") {
    std::string why;
    if (!parseExternalURL(value, &o->externalURL, &o->externalPath, &why)) {
      *err = "invalid --web.external-url \"" + value + "\": " + why +
             "; want a URL such as https://monitor.example/echoround";
      return false;
    }
  } else if (name == "--log.level") {
    if (!parseLogLevel(value, &o->logLevel)) {
      *err = "invalid --log.level \"" + value + "\": want debug, info, warn or error";
      return false;
    }
  } else if (name == "--probe.allow") {
    std::optional<std::vector<HostSpec>> allow = parseProbeAllow(value, err);
    if (!allow) return false;
    o->probeAllow = std::move(*allow);
  } else if (name == "--log.format") {
    if (!parseLogFormat(value, &o->logFormat)) {
      *err = "invalid --log.format \"" + value + "\": want logfmt or json";
      return false;
    }
  } else {
    std::optional<Shard> s = parseShard(value, err);
    if (!s) return false;
    o->shard = *s;
  }
  return true;
}

// The flag args[*i] (its value may be the next argument, which *i then passes).
bool readFlag(const std::vector<std::string>& args, std::size_t* i, Options* o, std::string* err) {
  const std::string& arg = args[*i];
  if (arg == "-h" || arg == "--help") {
    o->help = true;
    return true;
  }
  if (arg == "--version") {
    o->version = true;
    return true;
  }
  const std::size_t eq = arg.find('=');
  const std::string name = arg.substr(0, eq);
  if (name == "--config.check") return readSwitch(arg, eq, &o->configCheck, err);
  if (name == "--web.enable-lifecycle") return readSwitch(arg, eq, &o->enableLifecycle, err);
  if (name == "--web.systemd-socket") return readSwitch(arg, eq, &o->systemdSocket, err);
  if (name == "--probe.enable-lookups") return readSwitch(arg, eq, &o->probeLookups, err);
  if (std::none_of(std::begin(kValued), std::end(kValued), [&](const char* k) { return name == k; })) {
    *err = "unknown flag " + name;
    return false;
  }
  std::string value;
  if (eq != std::string::npos) {
    value = arg.substr(eq + 1);
  } else if (*i + 1 < args.size()) {
    value = args[++*i];
  } else {
    *err = "flag " + name + " needs a value";
    return false;
  }
  return readValue(name, value, o, err);
}

}  // namespace

std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string* err) {
  Options o;
  bool flags = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (flags && arg == "--") {
      flags = false;
      continue;
    }
    if (flags && arg.size() > 1 && arg[0] == '-') {
      if (!readFlag(args, &i, &o, err)) return std::nullopt;
      continue;
    }
    std::string why;
    std::optional<HostSpec> h = parseHost(arg, &why);
    if (!h) {
      *err = "invalid target: " + why;
      return std::nullopt;
    }
    o.targets.push_back(std::move(*h));
  }
  // The sockets come from systemd or from the addresses, never a mix: a unit that names
  // both has one of them wrong.
  if (o.systemdSocket && !o.listenAddresses.empty()) {
    *err = "--web.systemd-socket and --web.listen-address exclude each other: with socket "
           "activation the socket unit's ListenStream= says where to listen";
    return std::nullopt;
  }
  // Settings of a group that does not exist are a command line gone wrong.
  if (o.targetSettings.Any() && o.targets.empty()) {
    *err = "--targets.interval, --targets.size and --targets.rtt-buckets set the "
           "command-line targets' group: give targets too";
    return std::nullopt;
  }
  return o;
}

std::string routePrefix(const Options& o) { return o.routePrefix ? *o.routePrefix : o.externalPath; }

std::vector<std::string> listenAddresses(const Options& o) {
  if (!o.listenAddresses.empty() || o.systemdSocket) return o.listenAddresses;
  return {kDefaultListenAddress};
}

}  // namespace echoround::exporter
