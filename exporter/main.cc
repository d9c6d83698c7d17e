// echoround-exporter: pings the configured targets in cycles and serves the results to
// Prometheus. SIGHUP reloads the configuration, SIGTERM and SIGINT stop the process.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "exporter/config.h"
#include "exporter/descriptors.h"
#include "exporter/exporter.h"
#include "exporter/flags.h"
#include "exporter/http.h"
#include "exporter/logfmt.h"
#include "exporter/pages.h"
#include "exporter/sockets.h"

namespace {

using echoround::exporter::Config;
using echoround::exporter::FileLimit;
using echoround::exporter::LoadStatus;
using echoround::exporter::LogLevel;
using echoround::exporter::logMessage;
using echoround::exporter::Options;
using echoround::exporter::ProcessStatus;

constexpr int kExitConfig = 1;
constexpr int kExitUsage = 2;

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
// refuses a configuration whose cycles would run out of descriptors.
bool loadConfig(const Options& opts, const FileLimit& files, Config* out, std::string* err) {
  Config c;
  if (!opts.configFile.empty()) {
    const LoadStatus s = echoround::exporter::loadConfigFile(opts.configFile, &c, err);
    if (s == LoadStatus::kFailed) return false;
    if (s == LoadStatus::kAbsent) {
      logMessage(LogLevel::kWarn, "configuration file not found; running without its targets",
                 {{"file", opts.configFile}});
    }
  }
  echoround::exporter::addCommandLineTargets(&c, opts.targets);
  const std::uint64_t targets = echoround::exporter::countTargets(c, opts.shard);
  if (targets > opts.maxTargets) {
    *err = "the configuration has " + std::to_string(targets) + " targets, more than --targets.max=" +
           std::to_string(opts.maxTargets);
    return false;
  }
  *err = echoround::exporter::checkDescriptors(c, files);
  if (!err->empty()) return false;
  *out = std::move(c);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string err;
  std::optional<Options> opts = echoround::exporter::parseOptions(args, &err);
  if (!opts) {
    writeOut(STDERR_FILENO, "echoround-exporter: " + err + "\n" +
                                "Try 'echoround-exporter --help' for more information.\n");
    return kExitUsage;
  }
  if (opts->help) {
    writeOut(STDOUT_FILENO, echoround::exporter::usageText());
    return 0;
  }
  if (opts->version) {
    writeOut(STDOUT_FILENO, std::string("echoround-exporter ") + ECHOROUND_EXPORTER_VERSION + "\n");
    return 0;
  }

  // Signals are taken by this thread alone, with sigwait; every thread started later
  // inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Every cycle opens its sockets anew: a soft limit below the hard one would fail
  // cycles at random once many groups run.
  const FileLimit files = echoround::exporter::raiseFileLimit();
  logMessage(LogLevel::kInfo, "starting echoround-exporter",
             {{"version", ECHOROUND_EXPORTER_VERSION}, {"open_files", std::to_string(files.soft)}});
  Config config;
  if (!loadConfig(*opts, files, &config, &err)) {
    logMessage(LogLevel::kError, "cannot load the configuration", {{"err", err}});
    return kExitConfig;
  }

  std::mutex statusMu;
  ProcessStatus status;
  status.lastReloadSuccessSeconds = unixNow();

  // The listener first, so that it has a descriptor before any cycle takes one; the
  // handler sees no group until Apply() below.
  echoround::exporter::Exporter exporter(opts->shard);
  std::string bound;
  auto server = echoround::exporter::HttpServer::Start(
      opts->listenAddress,
      echoround::exporter::siteHandler([&exporter] { return exporter.Snapshots(); },
                                       [&statusMu, &status] {
                                         std::lock_guard<std::mutex> lock(statusMu);
                                         return status;
                                       }),
      &bound, &err);
  if (!server) {
    logMessage(LogLevel::kError, "cannot serve HTTP", {{"err", err}});
    if (!exporter.Stop()) _exit(kExitConfig);
    return kExitConfig;
  }
  // The kind of socket the cycles get, and why: a process without the privilege for any
  // fails every cycle, which the log says here once.
  for (const auto& r : echoround::exporter::socketReports(config, echoround::exporter::probeSocketAccess())) {
    logMessage(r.kind == "none" ? LogLevel::kWarn : LogLevel::kInfo, "ICMP sockets",
               {{"sockets", std::string(echoround::exporter::socketKindText(r.setting))},
                {"kind", r.kind}, {"why", r.why}});
  }
  const std::size_t targets = exporter.Apply(config);
  logMessage(LogLevel::kInfo, "listening",
             {{"address", bound}, {"groups", std::to_string(config.groups.size())},
              {"targets", std::to_string(targets)}});

  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig != SIGHUP) {
      logMessage(LogLevel::kInfo, "stopping", {{"signal", sig == SIGTERM ? "SIGTERM" : "SIGINT"}});
      break;
    }
    Config next;
    if (!loadConfig(*opts, files, &next, &err)) {
      logMessage(LogLevel::kError, "reload failed; keeping the running configuration",
                 {{"err", err}});
      std::lock_guard<std::mutex> lock(statusMu);
      status.lastReloadOk = false;
      continue;
    }
    const std::size_t reloaded = exporter.Apply(next);
    {
      std::lock_guard<std::mutex> lock(statusMu);
      status.lastReloadOk = true;
      status.lastReloadSuccessSeconds = unixNow();
    }
    logMessage(LogLevel::kInfo, "configuration reloaded",
               {{"groups", std::to_string(next.groups.size())},
                {"targets", std::to_string(reloaded)}});
  }

  server.reset();
  if (!exporter.Stop()) {
    logMessage(LogLevel::kWarn, "a name lookup is still running; exiting without it");
    _exit(0);
  }
  logMessage(LogLevel::kInfo, "stopped");
  return 0;
}
