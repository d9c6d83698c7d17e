// Pings N loopback targets (127.1.0.0 upwards) through the public API and prints what one
// cycle achieves: targets reported, send-step and cycle time, RTT percentiles, CPU time
// and peak RSS. Needs root or CAP_NET_RAW.
//
//   cycle_bench [-n targets] [-cycles k] [-maxrtt ms] [-target a.b.c.d] [-json] [-debug]
//               [-ownnet] [-sockets raw|datagram|raw_then_datagram] [-replies FILE]
//               [-prefix6 PREFIX] [-replyinfo] [-duplicates]
//
// Up to 16,711,680 targets (127.1.0.0 to 127.255.255.255); a million fits easily.
// With -target, every cycle pings that one address (for RTT figures over many cycles).
// With -ownnet, the program first moves into a network namespace of its own with only
// loopback up, so that other processes' pings neither reach nor disturb it (needs root).
// With -debug, the pinger writes its trace lines to standard error.
// With -prefix6 (an IPv6 literal such as 2001:db8:1::), the targets are that address with
// 1, 2, ... N in its last 32 bits instead of loopback ones (for a peer that answers for
// the whole range, say through a local route).
// With -replies, every reported reply is also written to FILE as one line "CYCLE ADDRESS
// RTT_NS" (cycles counted from 0), for matching against a packet capture.
// With -sockets, the cycles open sockets of that kind (default raw); datagram sockets
// need no privilege where net.ipv4.ping_group_range admits a group of the process.
// With -replyinfo, OnRecvInfo is set too, so that the sockets give each reply's TTL or hop
// limit and whole length (for what that costs).
// With -duplicates, OnDuplicate is set too and counts the further replies to each target's
// request (for what that costs; a peer that repeats replies makes some).
// With -json, the figures come as one JSON object on one line instead of the text lines.
// The exit status is 0 when every cycle ran, 1 when one failed, 2 for a wrong command line.
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "echoround/echoround.h"
#include "bench/loopback_targets.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long peakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// Moves this process into a new network namespace and brings its loopback up.
bool ownNetwork() {
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET)");
    return false;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (!ok) std::perror("bringing lo up");
  if (fd >= 0) close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  long n = 1000;
  long cycles = 1;
  long maxRTTms = 1000;
  std::string single;
  bool json = false;
  bool debug = false;
  bool ownnet = false;
  bool replyInfo = false;
  bool duplicates = false;
  echoround::SocketKind sockets = echoround::SocketKind::kRaw;
  std::string repliesPath;
  std::string prefix6;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "-json" || flag == "-debug" || flag == "-ownnet" || flag == "-replyinfo" || flag == "-duplicates") {
      (flag == "-json"         ? json
       : flag == "-debug"      ? debug
       : flag == "-ownnet"     ? ownnet
       : flag == "-replyinfo"  ? replyInfo
                               : duplicates) = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "flag %s needs a value\n", flag.c_str());
      return 2;
    }
    const char* value = argv[++i];
    if (flag == "-n") n = std::atol(value);
    else if (flag == "-cycles") cycles = std::atol(value);
    else if (flag == "-maxrtt") maxRTTms = std::atol(value);
    else if (flag == "-target") single = value;
    else if (flag == "-replies") repliesPath = value;
    else if (flag == "-prefix6") prefix6 = value;
    else if (flag == "-sockets" && std::strcmp(value, "raw") == 0) sockets = echoround::SocketKind::kRaw;
    else if (flag == "-sockets" && std::strcmp(value, "datagram") == 0) {
      sockets = echoround::SocketKind::kDatagram;
    } else if (flag == "-sockets" && std::strcmp(value, "raw_then_datagram") == 0) {
      sockets = echoround::SocketKind::kRawThenDatagram;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (n < 0 || n > bench::kMaxLoopbackTargets || cycles < 1 || maxRTTms < 1) {
    std::fprintf(stderr, "need 0 <= -n <= 16711680, -cycles >= 1 and -maxrtt >= 1\n");
    return 2;
  }
  if (ownnet && !ownNetwork()) return 1;

  auto p = echoround::NewPinger();
  p->MaxRTT = std::chrono::milliseconds(maxRTTms);
  p->Debug = debug;
  p->Sockets = sockets;
  if (!single.empty()) {
    std::vector<std::uint8_t> ip(4);
    if (inet_pton(AF_INET, single.c_str(), ip.data()) != 1) {
      std::fprintf(stderr, "bad -target %s\n", single.c_str());
      return 2;
    }
    p->AddIPAddr(std::make_shared<const echoround::IPAddress>(echoround::IPAddress{ip, ""}));
    n = 1;
  } else if (!prefix6.empty()) {
    std::vector<std::uint8_t> base(16);
    if (inet_pton(AF_INET6, prefix6.c_str(), base.data()) != 1) {
      std::fprintf(stderr, "bad -prefix6 %s\n", prefix6.c_str());
      return 2;
    }
    for (long i = 0; i < n; ++i) {
      std::vector<std::uint8_t> ip = base;
      const auto host = static_cast<std::uint32_t>(i + 1);
      for (int b = 0; b < 4; ++b) ip[static_cast<size_t>(15 - b)] = static_cast<std::uint8_t>(host >> (8 * b));
      p->AddIPAddr(std::make_shared<const echoround::IPAddress>(echoround::IPAddress{ip, ""}));
    }
  } else {
    for (long i = 0; i < n; ++i) {
      p->AddIPAddr(std::make_shared<const echoround::IPAddress>(
          echoround::IPAddress{bench::loopbackTarget(static_cast<std::size_t>(i)), ""}));
    }
  }
  // The number of a target by its address, -1 for none.
  auto targetNumber = [&](const std::vector<std::uint8_t>& ip) -> long {
    if (!single.empty()) return 0;
    if (prefix6.empty()) return bench::loopbackTargetNumber(ip);
    if (ip.size() != 16) return -1;
    return static_cast<long>((std::uint32_t{ip[12]} << 24) | (std::uint32_t{ip[13]} << 16) |
                             (std::uint32_t{ip[14]} << 8) | ip[15]) - 1;
  };

  std::vector<double> rtts;
  rtts.reserve(static_cast<size_t>(n * cycles));
  long reported = 0;
  long distinct = 0;  // targets reported in their cycle, each counted once
  long zeroRTT = 0;   // reports carrying another cycle's identifier or sequence number
  // Targets reported in the current cycle, by number: a bitmap, so that the program's
  // own bookkeeping adds little to the peak RSS it reports.
  std::vector<bool> seen(static_cast<size_t>(n));
  std::vector<long> seenList;  // to clear the bitmap after each cycle
  std::vector<double> sendMs, cycleMs;
  Clock::time_point start, idle;
  FILE* replies = nullptr;
  if (!repliesPath.empty() && (replies = std::fopen(repliesPath.c_str(), "w")) == nullptr) {
    std::perror(repliesPath.c_str());
    return 1;
  }
  long cycle = 0;
  p->OnRecv = [&](const echoround::IPAddress& addr, echoround::Duration rtt) {
    ++reported;
    if (replies != nullptr) {
      std::fprintf(replies, "%ld %s %lld\n", cycle, addr.String().c_str(),
                   static_cast<long long>(rtt.count()));
    }
    if (rtt.count() == 0) ++zeroRTT;
    const long at = targetNumber(addr.ip);
    if (at >= 0 && at < n && !seen[static_cast<size_t>(at)]) {
      seen[static_cast<size_t>(at)] = true;
      seenList.push_back(at);
      ++distinct;
    }
    rtts.push_back(static_cast<double>(rtt.count()) / 1e3);
  };
  p->OnIdle = [&] { idle = Clock::now(); };
  long hops = 0;  // a use of each reply's details, so that they are not left unread
  if (replyInfo) {
    p->OnRecvInfo = [&hops](const std::shared_ptr<const echoround::IPAddress>&, echoround::Duration,
                            const echoround::ReplyInfo& info) { hops += info.TTL; };
  }
  long duplicated = 0;  // further replies reported by OnDuplicate
  if (duplicates) {
    p->OnDuplicate = [&duplicated](const std::shared_ptr<const echoround::IPAddress>&, echoround::Duration) {
      ++duplicated;
    };
  }

  const double cpu0 = cpuSeconds();
  long failed = 0;
  for (long c = 0; c < cycles; ++c) {
    cycle = c;
    for (long at : seenList) seen[static_cast<size_t>(at)] = false;
    seenList.clear();
    start = Clock::now();
    echoround::Error err = p->Run();
    const auto end = Clock::now();
    if (err) {
      std::fprintf(stderr, "cycle %ld: %s\n", c, err.Text().c_str());
      ++failed;
      continue;
    }
    sendMs.push_back(ms(idle - start - p->MaxRTT));
    cycleMs.push_back(ms(end - start));
  }
  const double cpu = cpuSeconds() - cpu0;
  if (replies != nullptr) std::fclose(replies);
  const double rssMiB = static_cast<double>(peakRSSKiB()) / 1024;

  if (json) {
    std::printf(
        "{\"targets\": %ld, \"cycles\": %ld, \"failed\": %ld, \"reported\": %ld, "
        "\"distinct\": %ld, \"zero_rtt\": %ld, \"maxrtt_ms\": %ld, "
        "\"send_ms_median\": %.3f, \"send_ms_max\": %.3f, "
        "\"cycle_ms_median\": %.3f, \"cycle_ms_max\": %.3f, "
        "\"rtt_us_p50\": %.2f, \"rtt_us_p90\": %.2f, \"rtt_us_p99\": %.2f, "
        "\"rtt_us_max\": %.2f, \"cpu_ms_total\": %.3f, \"cpu_ms_per_cycle\": %.3f, "
        "\"peak_rss_mib\": %.2f, \"duplicates\": %ld}\n",
        n, cycles, failed, reported, distinct, zeroRTT, maxRTTms, percentile(sendMs, 0.5),
        percentile(sendMs, 1), percentile(cycleMs, 0.5), percentile(cycleMs, 1),
        percentile(rtts, 0.5), percentile(rtts, 0.9), percentile(rtts, 0.99), percentile(rtts, 1),
        cpu * 1e3, cpu * 1e3 / static_cast<double>(cycles), rssMiB, duplicated);
    return failed == 0 ? 0 : 1;
  }

  std::printf("targets=%ld cycles=%ld failed=%ld reported=%ld (%.2f%%) distinct=%ld zero_rtt=%ld\n",
              n, cycles, failed, reported,
              n == 0 ? 100.0 : 100.0 * static_cast<double>(reported) / static_cast<double>(n * cycles),
              distinct, zeroRTT);
  std::printf("send_ms median=%.2f max=%.2f  cycle_ms median=%.2f max=%.2f (MaxRTT %ld)\n",
              percentile(sendMs, 0.5), percentile(sendMs, 1), percentile(cycleMs, 0.5),
              percentile(cycleMs, 1), maxRTTms);
  std::printf("rtt_us p50=%.1f p90=%.1f p99=%.1f max=%.1f\n", percentile(rtts, 0.5),
              percentile(rtts, 0.9), percentile(rtts, 0.99), percentile(rtts, 1));
  std::printf("cpu_ms total=%.1f per_cycle=%.2f  peak_rss_mib=%.1f\n", cpu * 1e3,
              cpu * 1e3 / static_cast<double>(cycles), rssMiB);
  if (duplicates) std::printf("duplicates=%ld\n", duplicated);
  return failed == 0 ? 0 : 1;
}
