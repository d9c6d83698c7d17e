// echoround-exporter: pings the configured targets in cycles and serves the results to
// Prometheus. SIGHUP (or POST /-/reload) reloads the configuration, SIGTERM and SIGINT (or
// POST /-/quit) stop the process.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exporter/base/logfmt.h"
#include "exporter/base/mutex.h"
#include "exporter/config/config.h"
#include "exporter/config/flags.h"
#include "exporter/discovery/file_sd.h"
#include "exporter/groups/descriptors.h"
#include "exporter/groups/exporter.h"
#include "exporter/groups/sockets.h"
#include "exporter/http/http.h"
#include "exporter/http/lifecycle.h"
#include "exporter/http/listeners.h"
#include "exporter/http/webconfig.h"
#include "exporter/probing/probe.h"
#include "exporter/scrape/process_metrics.h"
#include "exporter/site/pages.h"

namespace echoround::exporter {
namespace {

// The exit codes: a configuration that cannot be read, a wrong flag.
enum ExitCode { kExitConfig = 1, kExitUsage = 2 };
constexpr time_t kFileSDPollSeconds = 5;
constexpr int kMmapThreshold = 128 << 10;  // glibc's default, kept fixed

void writeOut(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads the configuration file (if one was named) and adds the command-line targets;
// refuses a configuration whose cycles would run out of descriptors. At start a file that
// is absent or empty gives a configuration without its targets; at a reload (|reload|)
// either is a fault, so that a file being replaced or truncated never stops every group.
bool loadConfig(const Options& opts, const FileLimit& files, unsigned probes, bool reload,
                Config* out, std::string* err) {
  Config c;
  if (!opts.configFile.empty()) {
    const LoadStatus s = loadConfigFile(opts.configFile, &c, err);
    switch (s) {
      case LoadStatus::kFailed:
        return false;
      case LoadStatus::kAbsent:
        // A check of a file that is not there cannot call it good.
        if (reload || opts.configCheck) {
          *err = "cannot read " + opts.configFile + ": no such file";
          return false;
        }
        logMessage(LogLevel::kWarn, "configuration file not found; running without its targets",
                   {{"file", opts.configFile}});
        break;
      case LoadStatus::kEmpty:
        if (reload) {
          *err = opts.configFile + ": the file is empty";
          return false;
        }
        break;
      case LoadStatus::kLoaded:
        break;
    }
  }
  if (!addCommandLineTargets(&c, opts.targets, opts.targetSettings, err)) return false;
  const std::uint64_t targets = countTargets(c, opts.shard);
  if (targets > opts.maxTargets) {
    *err = "the configuration has " + std::to_string(targets) + " targets, more than --targets.max=" +
           std::to_string(opts.maxTargets);
    return false;
  }
  *err = checkDescriptors(c, files, probes, opts.probeLookups);
  if (!err->empty()) return false;
  *out = std::move(c);
  return true;
}

// Reads the web configuration again: its users and headers apply from now on, its TLS
// settings at the next start. A faulty file leaves the running one in place.
void reloadWebConfig(const std::string& path, HttpServer* server) {
  auto web = std::make_shared<WebConfig>();
  std::string err;
  if (!loadWebConfig(path, web.get(), &err)) {
    logMessage(LogLevel::kError, "web configuration reload failed; keeping the running one",
               {{"err", err}});
    return;
  }
  if (!server->UpdateAccess(std::move(web))) {
    logMessage(LogLevel::kWarn, "web configuration reloaded; its TLS settings apply at the next start",
               {{"file", path}});
    return;
  }
  logMessage(LogLevel::kInfo, "web configuration reloaded", {{"file", path}});
}

// The reload status that scrapes read: set by the main thread, read by HTTP threads.
class StatusBoard {
 public:
  ProcessStatus Get() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return status_;
  }
  // The configuration of the last good (re)load, as /probe reads it.
  std::shared_ptr<const Config> Running() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return running_;
  }
  // A good (re)load of |config| now.
  void Loaded(const Config& config) EXCLUDES(mu_) {
    auto running = std::make_shared<const Config>(config);
    MutexLock lock(&mu_);
    status_.lastReloadOk = true;
    status_.lastReloadSuccessSeconds = unixNow();
    running_ = std::move(running);
  }
  void Failed() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    status_.lastReloadOk = false;
  }

 private:
  mutable Mutex mu_;
  ProcessStatus status_ GUARDED_BY(mu_);
  std::shared_ptr<const Config> running_ GUARDED_BY(mu_);
};

// Reads the command line. Returns the exit code where the process ends here (help,
// version, a bad command line, its message written), or none to go on with |*opts|.
std::optional<int> readCommandLine(int argc, char** argv, std::optional<Options>* opts) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string err;
  *opts = parseOptions(args, &err);
  if (!*opts) {
    writeOut(STDERR_FILENO, "echoround-exporter: " + err + "\n" +
                                "Try 'echoround-exporter --help' for more information.\n");
    return kExitUsage;
  }
  if ((*opts)->help) {
    writeOut(STDOUT_FILENO, usageText());
    return 0;
  }
  if ((*opts)->version) {
    writeOut(STDOUT_FILENO, std::string("echoround-exporter ") + ECHOROUND_EXPORTER_VERSION + "\n");
    return 0;
  }
  return std::nullopt;
}

// --config.check: the web configuration and the configuration read with every check of a
// start, their faults logged as a start logs them; 0 when both are good, else kExitConfig.
int checkConfig(const Options& opts) {
  std::string err;
  if (!opts.webConfigFile.empty()) {
    WebConfig web;
    if (!loadWebConfig(opts.webConfigFile, &web, &err)) {
      logMessage(LogLevel::kError, "cannot load the web configuration", {{"err", err}});
      return kExitConfig;
    }
  }
  FileLimit files = raiseFileLimit();
  files.listeners = static_cast<unsigned>(std::max<std::size_t>(1, listenAddresses(opts).size()));
  Config c;
  if (!loadConfig(opts, files, kMinProbesInFlight, false, &c, &err)) {
    logMessage(LogLevel::kError, "cannot load the configuration", {{"err", err}});
    return kExitConfig;
  }
  logMessage(LogLevel::kInfo, "the configuration is good",
             {{"file", opts.configFile.empty() ? "none" : opts.configFile},
              {"web_file", opts.webConfigFile.empty() ? "none" : opts.webConfigFile},
              {"groups", std::to_string(c.groups.size())},
              {"targets", std::to_string(countTargets(c, opts.shard))}});
  return 0;
}

// Signals are taken by this thread alone, with sigwait; every thread started later
// inherits the mask.
sigset_t takeSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return signals;
}

// The folder that relative file_sd globs start from: the configuration file's.
std::string configDirOf(const std::string& configFile) {
  const std::size_t slash = configFile.rfind('/');
  return slash == std::string::npos ? "." : configFile.substr(0, std::max<std::size_t>(slash, 1));
}

// The kind of socket the cycles get, and why: a process without the privilege for any
// fails every cycle, which the log says here once.
void logSocketKinds(const Config& config) {
  for (const auto& r : socketReports(config, probeSocketAccess())) {
    logMessage(r.kind == "none" ? LogLevel::kWarn : LogLevel::kInfo, "ICMP sockets",
               {{"sockets", std::string(socketKindText(r.setting))},
                {"kind", r.kind}, {"why", r.why}});
  }
}

// What the main thread runs once the server is up: the configuration as loaded (|base|;
// the running one adds the file_sd hosts), and what a reload changes.
struct Running {
  const Options& opts;
  const FileLimit& files;
  const unsigned probes;  // of /probe in flight, as fitted at the start
  const std::string configDir;
  Config& base;
  FileSDTargets& fileSD;
  Exporter& exporter;
  Lifecycle& lifecycle;
  StatusBoard& status;
  HttpServer& server;
};

// The file_sd files, looked at every few seconds between signals: a change applies
// at once.
void pollFileSD(Running& run) {
  Config next = run.base;
  if (run.fileSD.Expand(&next, run.configDir)) {
    const std::size_t now = run.exporter.Apply(next);
    logMessage(LogLevel::kInfo, "file_sd targets changed",
               {{"groups", std::to_string(next.groups.size())}, {"targets", std::to_string(now)}});
  }
}

// SIGHUP or POST /-/reload: the web configuration and the configuration read again; a
// faulty file keeps the running ones.
void reload(Running& run) {
  run.lifecycle.ReloadStarting();
  if (!run.opts.webConfigFile.empty()) reloadWebConfig(run.opts.webConfigFile, &run.server);
  Config next;
  std::string err;
  if (!loadConfig(run.opts, run.files, run.probes, true, &next, &err)) {
    logMessage(LogLevel::kError, "reload failed; keeping the running configuration", {{"err", err}});
    run.status.Failed();
    run.lifecycle.ReloadDone(false, err);
    return;
  }
  run.base = next;
  run.fileSD.ReadAgain();
  run.fileSD.Expand(&next, run.configDir);
  const std::size_t reloaded = run.exporter.Apply(next);
  run.status.Loaded(next);
  logMessage(LogLevel::kInfo, "configuration reloaded",
             {{"groups", std::to_string(next.groups.size())}, {"targets", std::to_string(reloaded)}});
  run.lifecycle.ReloadDone(true, "");
}

// Takes the signals until SIGTERM or SIGINT: SIGHUP reloads.
void serveUntilStopped(Running& run, const sigset_t& signals) {
  for (;;) {
    int sig = 0;
    if (FileSDTargets::Used(run.base)) {
      const timespec poll{kFileSDPollSeconds, 0};
      sig = sigtimedwait(&signals, nullptr, &poll);
      if (sig < 0) {
        if (errno == EAGAIN) pollFileSD(run);
        continue;
      }
    } else if (sigwait(&signals, &sig) != 0) {
      continue;
    }
    if (sig != SIGHUP) {
      logMessage(LogLevel::kInfo, "stopping", {{"signal", sig == SIGTERM ? "SIGTERM" : "SIGINT"}});
      return;
    }
    reload(run);
  }
}

// The process from the command line to its end; returns its exit code.
int run(int argc, char** argv) {
  std::optional<Options> opts;
  if (const std::optional<int> exit = readCommandLine(argc, argv, &opts)) return *exit;
  // Blocks of kMmapThreshold bytes or more in pages of their own from the start: glibc
  // would raise its threshold after the first large block it frees, and from then on
  // the heaps of the connections' threads would keep what slow readers' bodies took.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  const sigset_t signals = takeSignals();

  setLogOutput(opts->logLevel, opts->logFormat);
  if (opts->configCheck) return checkConfig(*opts);
  // Every cycle opens its sockets anew: a soft limit below the hard one would fail
  // cycles at random once many groups run.
  FileLimit files = raiseFileLimit();
  logMessage(LogLevel::kInfo, "starting echoround-exporter",
             {{"version", ECHOROUND_EXPORTER_VERSION}, {"open_files", std::to_string(files.soft)}});
  std::string err;
  // The sockets that systemd passed, taken (and their variables removed from the
  // environment) while this is the only thread.
  std::vector<Listener> listeners;
  if (opts->systemdSocket && !takeSystemdListeners(&listeners, &err)) {
    logMessage(LogLevel::kError, "cannot serve HTTP", {{"err", err}});
    return kExitConfig;
  }
  files.listeners = static_cast<unsigned>(
      opts->systemdSocket ? listeners.size() : listenAddresses(*opts).size());
  HttpServerOptions serverOptions;
  if (!opts->webConfigFile.empty()) {
    auto web = std::make_shared<WebConfig>();
    if (!loadWebConfig(opts->webConfigFile, web.get(), &err)) {
      logMessage(LogLevel::kError, "cannot load the web configuration", {{"err", err}});
      return kExitConfig;
    }
    serverOptions.web = std::move(web);
  }
  Config base;  // as loaded; |config| adds the file_sd hosts
  // The start's configuration fits beside the fewest probes; the probes get half of what
  // it leaves, and a reload must fit beside them.
  if (!loadConfig(*opts, files, kMinProbesInFlight, false, &base, &err)) {
    logMessage(LogLevel::kError, "cannot load the configuration", {{"err", err}});
    return kExitConfig;
  }
  const unsigned probes = probesInFlight(base, files, opts->probeLookups);
  serverOptions.limits = probeConnectionLimits(probes);
  const std::string configDir = configDirOf(opts->configFile);
  FileSDTargets fileSD;
  Config config = base;
  fileSD.Expand(&config, configDir);

  StatusBoard status;
  status.Loaded(config);

  // The listener first, so that it has a descriptor before any cycle takes one; the
  // handler sees no group until Apply() below.
  Exporter exporter(opts->shard, opts->resolveTimeout);
  Lifecycle lifecycle;
  SiteOptions site;
  site.telemetryPath = opts->telemetryPath;
  site.routePrefix = routePrefix(*opts);
  site.externalURL = opts->externalURL;
  // Declared before the server, whose connections' bodies hold parts of it.
  echoround::exporter::BodyMemory bodies(opts->maxScrapeMemory);
  site.bodies = &bodies;
  if (opts->enableLifecycle) site.lifecycle = &lifecycle;
  ProbeHistory history(opts->historyLimit);
  ProbeEndpoint probe([&exporter] { return exporter.Snapshots(); },
                                           [&status] { return status.Running(); },
                                           opts->probeAllow, probes, opts->probeLookups,
                                           opts->resolveTimeout, opts->historyLimit > 0 ? &history : nullptr,
                                           opts->probeTimeoutOffset);
  site.probe = &probe;
  site.history = &history;
  if (!opts->systemdSocket && !openListeners(listenAddresses(*opts), &listeners, &err)) {
    logMessage(LogLevel::kError, "cannot serve HTTP", {{"err", err}});
    exporter.Stop();
    return kExitConfig;
  }
  const std::vector<Listener> serving = listeners;  // their texts, for the log
  auto server = HttpServer::Start(
      std::move(listeners),
      siteHandler([&exporter] { return exporter.Snapshots(); },
                                       [&status] {
                                         ProcessStatus s = status.Get();
                                         s.process = readProcessFigures();
                                         return s;
                                       },
                                       site),
      &err, serverOptions);
  if (!server) {
    logMessage(LogLevel::kError, "cannot serve HTTP", {{"err", err}});
    exporter.Stop();
    return kExitConfig;
  }
  logSocketKinds(config);
  const std::size_t targets = exporter.Apply(config);
  // A line for each socket, with the figures that hold for all of them; a passed socket
  // also with its name in the socket unit (FileDescriptorName=, "unnamed" without).
  const std::string groups = std::to_string(config.groups.size());
  const std::string perClient = std::to_string(probeCycleLimits(probes).perClient);
  const char* tls = serverOptions.web && serverOptions.web->tls.enabled ? "true" : "false";
  for (const Listener& l : serving) {
    if (!opts->systemdSocket) {
      logMessage(LogLevel::kInfo, "listening",
                 {{"address", l.address}, {"groups", groups}, {"targets", std::to_string(targets)},
                  {"probes_in_flight", std::to_string(probes)}, {"probes_per_client", perClient},
                  {"tls", tls}});
    } else {
      logMessage(LogLevel::kInfo, "listening",
                 {{"address", l.address}, {"groups", groups}, {"targets", std::to_string(targets)},
                  {"probes_in_flight", std::to_string(probes)}, {"probes_per_client", perClient},
                  {"tls", tls}, {"socket", l.name.empty() ? "unnamed" : l.name}});
    }
  }

  Running run{*opts, files, probes, configDir, base, fileSD, exporter, lifecycle, status, *server};
  serveUntilStopped(run, signals);

  lifecycle.Stopping();
  server.reset();
  exporter.Stop();
  logMessage(LogLevel::kInfo, "stopped");
  return 0;
}

}  // namespace
}  // namespace echoround::exporter

int main(int argc, char** argv) { return echoround::exporter::run(argc, argv); }
