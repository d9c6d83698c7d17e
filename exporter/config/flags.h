// The command line: echoround-exporter [--config.file=FILE] [--config.check]
// [--web.systemd-socket | --web.listen-address=HOST:PORT ...] [--web.config.file=FILE]
// [--web.telemetry-path=PATH] [--web.route-prefix=PATH] [--web.external-url=URL]
// [--web.enable-lifecycle] [--log.level=LEVEL] [--log.format=FORMAT]
// [--probe.allow=LIST] [--probe.enable-lookups] [--probe.timeout-offset=TIME]
// [--history.limit=N] [--shard=K/N] [--targets.max=N] [--targets.interval=TIME]
// [--targets.size=BYTES] [--targets.rtt-buckets=LIST] [--web.max-scrape-memory=SIZE]
// [--resolve.timeout=TIME] [TARGET ...],
// with --help/-h and --version.
#ifndef ECHOROUND_EXPORTER_CONFIG_FLAGS_H_
#define ECHOROUND_EXPORTER_CONFIG_FLAGS_H_

#include <optional>
#include <string>
#include <vector>

#include "exporter/base/logfmt.h"
#include "exporter/config/config.h"
#include "exporter/config/targets.h"

namespace echoround::exporter {

// Port 9719: clear of the usual exporters' ports (node 9100, blackbox 9115,
// smokeping_prober 9374, ...).
inline constexpr const char* kDefaultListenAddress = ":9719";
inline constexpr const char* kDefaultTelemetryPath = "/metrics";

// The most targets one process pings, all groups together: four /12 prefixes, 1.1 to
// 1.5 GB resident between cycles (260 to 350 bytes a target, without or with histograms
// of their own), some 0.9 GB more while the cycles run.
inline constexpr std::uint64_t kDefaultMaxTargets = std::uint64_t{1} << 22;

// The recent probes that /probes shows (--history.limit); each entry holds at most
// some 4.7 KB (probing/history.h), so the most is about 4.7 MB.
inline constexpr std::size_t kDefaultHistoryLimit = 100;
inline constexpr std::size_t kMaxHistoryLimit = 1'000;

// The least --web.max-scrape-memory: below, even a small scrape's buffers do not fit.
inline constexpr std::uint64_t kMinScrapeMemory = std::uint64_t{1} << 20;

struct Options {
  std::string configFile;     // empty: no file
  bool configCheck = false;   // read the configuration files, say what is wrong, exit
  std::string webConfigFile;  // empty: plain HTTP without authentication
  // Where to listen, each its own socket; empty: kDefaultListenAddress, unless
  // |systemdSocket|.
  std::vector<std::string> listenAddresses;
  bool systemdSocket = false;  // serve on the sockets that systemd passes instead
  std::string telemetryPath = kDefaultTelemetryPath;  // within the route prefix
  // --web.route-prefix in pathUnder()'s form ("" the root); none: the external URL's path.
  std::optional<std::string> routePrefix;
  std::string externalURL;   // --web.external-url without a trailing slash; "" when none
  std::string externalPath;  // its path, in pathUnder()'s form
  bool enableLifecycle = false;  // POST /-/reload and /-/quit
  std::vector<HostSpec> probeAllow;  // /probe may also probe these addresses and prefixes
  bool probeLookups = false;         // /probe looks up names that no group has
  // What /probe leaves of the scrape timeout that Prometheus sends (--probe.timeout-offset).
  Millis probeTimeoutOffset = kDefaultProbeTimeoutOffset;
  std::size_t historyLimit = kDefaultHistoryLimit;  // probes kept for /probes; 0: none
  LogLevel logLevel = LogLevel::kInfo;
  LogFormat logFormat = LogFormat::kLogfmt;
  Shard shard;
  std::uint64_t maxTargets = kDefaultMaxTargets;  // --targets.max
  // What metrics bodies in progress may hold, in bytes (--web.max-scrape-memory); 0:
  // BodyMemory's default, which follows the figures of one scrape.
  std::size_t maxScrapeMemory = 0;
  Millis resolveTimeout = kDefaultLookupDeadline;  // --resolve.timeout: a lookup's deadline
  std::vector<HostSpec> targets;
  CommandLineSettings targetSettings;  // of the group that |targets| make
  bool help = false;
  bool version = false;
};

// Parses the arguments after argv[0]. A flag takes its value after "=" or as the next
// argument; --config.check, --web.enable-lifecycle, --web.systemd-socket and
// --probe.enable-lookups stand alone or take "=true" or "=false"; "--" ends the flags.
// --web.listen-address may be given more than once, each address once, and not beside
// --web.systemd-socket; the --targets settings only beside targets.
// Null with |err| set on a bad command line.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string* err);

// Whether |path| may serve the metrics: it starts with "/", holds no '?', '#', blank or
// control character, and is no path of the route table (another endpoint, a page or one of
// its files).
bool validTelemetryPath(const std::string& path);

// A size in bytes: a whole number, alone or with B, KiB, MiB or GiB after it; false
// when malformed or too large.
bool parseByteSize(const std::string& text, std::uint64_t* bytes);

// Upper bounds in seconds, commas between ("0.0005,0.001,0.01"): positive and
// increasing; false when malformed.
bool parseBucketList(const std::string& text, std::vector<double>* bounds);

// The prefix that every route is served under: --web.route-prefix, or the path of
// --web.external-url; "" for the root.
std::string routePrefix(const Options& o);

// The addresses to listen on: |o|'s, or the default one.
std::vector<std::string> listenAddresses(const Options& o);

std::string usageText();

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_CONFIG_FLAGS_H_
