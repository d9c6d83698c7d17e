// A small monitor on the echoround library: pings every address given on the command
// line (IPv4 and IPv6 may be mixed) once per cycle for -c cycles, then prints one summary
// line per target:
//
//   127.0.0.1: 3/3 replies, 0% loss, RTT min/avg/max 38.1µs/45.6µs/52.3µs
//   192.0.2.7: 0/3 replies, 100% loss
//
// Only cycles that ended without an error count; a failed cycle's error goes to standard
// error and makes the exit status 1. Usage: monitor [-c cycles] address...
#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "echoround/echoround.h"
#include "frontend/report.h"

namespace {

using echoround::Duration;
using echoround::IPAddress;
using echoround::frontend::durationText;
using echoround::frontend::kStderr;
using echoround::frontend::kStdout;
using echoround::frontend::writeLine;

constexpr int kExitUsage = 2;
constexpr int kExitCycleFailed = 1;

// Replies of one target over the counted cycles.
struct Stats {
  std::int64_t replies = 0;
  Duration min = Duration::max();
  Duration max = Duration::min();
  Duration sum{0};

  void add(Duration rtt) {
    ++replies;
    if (rtt < min) min = rtt;
    if (rtt > max) max = rtt;
    sum += rtt;
  }
};

// An IPv4 or IPv6 address literal, an IPv6 one optionally with "%zone"; null when |text|
// is neither.
std::shared_ptr<IPAddress> parseAddress(const std::string& text) {
  auto addr = std::make_shared<IPAddress>();
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    addr->ip.assign(buf, buf + 4);
    return addr;
  }
  const std::size_t percent = text.find('%');
  const std::string host = text.substr(0, percent);
  if (inet_pton(AF_INET6, host.c_str(), buf) != 1) return nullptr;
  addr->ip.assign(buf, buf + 16);
  if (percent != std::string::npos) addr->zone = text.substr(percent + 1);
  return addr;
}

// "33.3%": the share of |lost| in |sent|, rounded to a tenth, without a ".0".
std::string lossText(std::int64_t lost, std::int64_t sent) {
  const std::int64_t tenths = (lost * 1000 + sent / 2) / sent;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text + "%";
}

std::string summaryLine(const std::string& key, const Stats& s, std::int64_t cycles) {
  if (cycles == 0) return key + ": no cycle completed";
  std::string line = key + ": " + std::to_string(s.replies) + "/" + std::to_string(cycles) +
                     " replies, " + lossText(cycles - s.replies, cycles) + " loss";
  if (s.replies > 0) {
    const Duration avg = s.sum / s.replies;
    line += ", RTT min/avg/max " + durationText(s.min.count()) + "/" +
            durationText(avg.count()) + "/" + durationText(s.max.count());
  }
  return line;
}

int usage(const std::string& message) {
  if (!message.empty()) writeLine(kStderr, "monitor: " + message);
  writeLine(kStderr, "usage: monitor [-c cycles] address...");
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t cycles = 3;
  std::vector<std::string> keys;  // Address texts in command-line order, without repeats.
  std::unique_ptr<echoround::Pinger> pinger = echoround::NewPinger();

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-c") {
      if (++i == argc) return usage("-c needs a value");
      char* end = nullptr;
      errno = 0;
      const long long n = std::strtoll(argv[i], &end, 10);
      if (errno != 0 || *end != '\0' || end == argv[i] || n < 0)
        return usage("bad cycle count: " + std::string(argv[i]));
      cycles = n;
      continue;
    }
    std::shared_ptr<IPAddress> addr = parseAddress(arg);
    if (!addr) return usage("not an IP address: " + arg);
    const std::string key = addr->String();
    bool seen = false;
    for (const std::string& k : keys) seen = seen || k == key;
    if (seen) continue;
    keys.push_back(key);
    pinger->AddIPAddr(addr);
  }
  if (keys.empty()) return usage("no address given");

  std::map<std::string, Stats> stats;
  std::map<std::string, Duration> cycleReplies;  // Replies of the running cycle.
  // Runs on this thread, inside Run(): no lock needed around cycleReplies.
  pinger->OnRecv = [&cycleReplies](const IPAddress& addr, Duration rtt) {
    cycleReplies[addr.String()] = rtt;
  };

  std::int64_t counted = 0;
  bool failed = false;
  for (std::int64_t i = 0; i < cycles; ++i) {
    cycleReplies.clear();
    if (echoround::Error err = pinger->Run()) {
      writeLine(kStderr, "cycle " + std::to_string(i + 1) + ": " + err.Text());
      failed = true;
      continue;
    }
    ++counted;
    for (const auto& [key, rtt] : cycleReplies) stats[key].add(rtt);
  }

  for (const std::string& key : keys) writeLine(kStdout, summaryLine(key, stats[key], counted));
  return failed ? kExitCycleFailed : 0;
}
