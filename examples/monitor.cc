// A small monitor on the echoround library: pings every address given on the command
// line (IPv4 and IPv6 may be mixed) once per cycle for -c cycles, then prints one summary
// line per target and one line of the library's accounting over all cycles:
//
//   127.0.0.1: 3/3 replies, 0% loss, RTT min/avg/max 38.1µs/45.6µs/52.3µs
//   192.0.2.7: 0/3 replies, 100% loss
//   accounting: 6 sent, 0 write errors, 3 reported (0 with RTT 0), 0 duplicates, ...
//
// Only cycles that ended without an error count in the summary; a failed cycle's error
// goes to standard error and makes the exit status 1, and an error that every later
// cycle would repeat (no privilege, a setting out of range) ends the run. A failed write
// is written to standard error as it happens. Options set the socket kind and the
// sockets' settings; see usage().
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

constexpr const char* kUsage[] = {
    "usage: monitor [-c cycles] [-sockets raw|datagram|raw-then-datagram]",
    "               [-source addr] [-source6 addr] [-interface name]",
    "               [-ttl hops] [-tclass byte] [-mark n] address...",
};

int usage(const std::string& message) {
  if (!message.empty()) writeLine(kStderr, "monitor: " + message);
  for (const char* line : kUsage) writeLine(kStderr, line);
  return kExitUsage;
}

// A decimal integer from |lo| to |hi|; false when |text| is none.
bool parseInteger(const char* text, long long lo, long long hi, long long* out) {
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || end == text || n < lo || n > hi) return false;
  *out = n;
  return true;
}

bool parseSocketKind(const std::string& text, echoround::SocketKind* kind) {
  if (text == "raw") {
    *kind = echoround::SocketKind::kRaw;
  } else if (text == "datagram") {
    *kind = echoround::SocketKind::kDatagram;
  } else if (text == "raw-then-datagram") {
    *kind = echoround::SocketKind::kRawThenDatagram;
  } else {
    return false;
  }
  return true;
}

void add(echoround::CycleStats* sum, const echoround::CycleStats& s) {
  sum->Sent += s.Sent;
  sum->WriteErrors += s.WriteErrors;
  sum->Reported += s.Reported;
  sum->ZeroRTT += s.ZeroRTT;
  sum->NotTarget += s.NotTarget;
  sum->NotEchoReply += s.NotEchoReply;
  sum->Duplicate += s.Duplicate;
  sum->Unreadable += s.Unreadable;
  sum->LeftQueued += s.LeftQueued;
  sum->KernelDrops += s.KernelDrops;
}

// Where a reply that did not come went, as far as this host can tell: a loss that none of
// these counts shows was the network's.
std::string accountingLine(const echoround::CycleStats& s) {
  const auto n = [](std::int64_t v, const char* what) { return std::to_string(v) + " " + what; };
  return "accounting: " + n(s.Sent, "sent, ") + n(s.WriteErrors, "write errors, ") +
         n(s.Reported, "reported (") + n(s.ZeroRTT, "with RTT 0), ") +
         n(s.Duplicate, "duplicates, ") + n(s.LeftQueued, "left queued, ") +
         n(s.KernelDrops, "kernel drops, ") + n(s.NotTarget, "not from a target, ") +
         n(s.NotEchoReply, "not echo replies, ") + n(s.Unreadable, "unreadable");
}

// What to tell the user when every later cycle would fail like this one; empty when a
// later cycle may succeed.
std::string whyStop(const echoround::Error& err) {
  switch (err.Kind()) {
    case echoround::ErrorKind::kPermission:
      return "not permitted: raw sockets need CAP_NET_RAW, datagram sockets a group within "
             "net.ipv4.ping_group_range, -mark CAP_NET_ADMIN";
    case echoround::ErrorKind::kInvalidArgument:
      return "a setting is out of range";
    default:
      return "";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t cycles = 3;
  std::vector<std::string> keys;  // Address texts in command-line order, without repeats.
  std::unique_ptr<echoround::Pinger> pinger = echoround::NewPinger();

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-c" || arg == "-sockets" || arg == "-source" || arg == "-source6" ||
        arg == "-interface" || arg == "-ttl" || arg == "-tclass" || arg == "-mark") {
      if (++i == argc) return usage(arg + " needs a value");
      const char* value = argv[i];
      long long n = 0;
      if (arg == "-c") {
        if (!parseInteger(value, 0, INT64_MAX, &n)) return usage("bad cycle count: " + std::string(value));
        cycles = n;
      } else if (arg == "-sockets") {
        if (!parseSocketKind(value, &pinger->Sockets)) return usage("bad socket kind: " + std::string(value));
      } else if (arg == "-source") {
        pinger->Source = value;
      } else if (arg == "-source6") {
        pinger->Source6 = value;
      } else if (arg == "-interface") {
        pinger->Interface = value;
      } else if (arg == "-mark") {
        if (!parseInteger(value, 0, UINT32_MAX, &n)) return usage("bad mark: " + std::string(value));
        pinger->Mark = static_cast<std::uint32_t>(n);
      } else {  // the library checks the range of these two
        if (!parseInteger(value, INT32_MIN, INT32_MAX, &n)) return usage("bad number: " + std::string(value));
        (arg == "-ttl" ? pinger->TTL : pinger->TrafficClass) = static_cast<int>(n);
      }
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
  std::int64_t cycle = 0;                        // The running cycle, from 1.
  // Both run on this thread, inside Run(): no lock needed around what they change.
  pinger->OnRecv = [&cycleReplies](const IPAddress& addr, Duration rtt) {
    cycleReplies[addr.String()] = rtt;
  };
  pinger->OnSendError = [&cycle](const IPAddress&, const echoround::Error& err) {
    writeLine(kStderr, "cycle " + std::to_string(cycle) + ": " + err.Text());
  };

  std::int64_t counted = 0;
  bool failed = false;
  echoround::CycleStats accounting;
  for (cycle = 1; cycle <= cycles; ++cycle) {
    cycleReplies.clear();
    const echoround::Error err = pinger->Run();
    add(&accounting, pinger->Stats());
    if (err) {
      writeLine(kStderr, "cycle " + std::to_string(cycle) + ": " + err.Text());
      failed = true;
      if (const std::string why = whyStop(err); !why.empty()) {
        writeLine(kStderr, "monitor: stopped: " + why);
        break;
      }
      continue;
    }
    ++counted;
    for (const auto& [key, rtt] : cycleReplies) stats[key].add(rtt);
  }

  for (const std::string& key : keys) writeLine(kStdout, summaryLine(key, stats[key], counted));
  writeLine(kStdout, accountingLine(accounting));
  return failed ? kExitCycleFailed : 0;
}
