// The configuration file (YAML) and the command-line targets that join it.
//
//   resolve_interval: 5m          # how often names are looked up again
//   rtt_buckets: [0.0001, 0.001]  # upper bounds of the RTT histogram, seconds
//   groups:
//     - name: lab
//       hosts: [127.0.0.1, 127.1.0.0/16, gateway.example]
//       interval: 1s              # a cycle starts every interval
//       timeout: 500ms            # wait window of a cycle; shorter than the interval
//       size: 8                   # echo data bytes: the send time and filler
//       labels: {site: fra1}      # added to every series of the group
//       source: 192.0.2.9         # local IPv4 address of the requests; source6 for IPv6
//       interface: eth0           # interface the sockets are bound to
//       ttl: 64                   # time to live / hop limit, 1 to 255
//       traffic_class: 0x10       # IPv4 TOS / IPv6 traffic class, 0 to 255
//       mark: 0x2a                # firewall mark (SO_MARK), 1 to 2^32-1
//       sockets: raw_then_datagram  # raw, datagram or raw_then_datagram
//       rtt_buckets: [0.001, 0.01]  # the group's own bounds; also sent beside the native
//                                   # histogram of the protobuf format
//       native_schema: 3            # the native histogram's schema, -4 to 8
//       native_zero_threshold: 0.000001  # seconds; round trips up to it count as zero
//       histogram: target           # the round trips' series: target, group or none
//       counters: prefix/24         # requests and replies: target, prefix/LEN or group
//       include_network_broadcast: false  # ping the first and last address of IPv4 prefixes
//       all_addresses: false      # ping every address of a name, not only the first
//       preferred_ip_protocol: ip4  # a name's addresses of this version (ip4 or ip6) first
//       ip_protocol_fallback: true  # else those of the other (false: none)
//       file_sd: [targets/*.json]  # more hosts from file_sd files, read again on change
#ifndef ECHOROUND_EXPORTER_CONFIG_CONFIG_H_
#define ECHOROUND_EXPORTER_CONFIG_CONFIG_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exporter/config/targets.h"

namespace echoround::exporter {

using Millis = std::chrono::milliseconds;

// Group settings' defaults.
constexpr Millis kDefaultInterval{1000};
// The default timeout: half the interval, at most this. The other half is left for the
// send step, which takes a few hundred milliseconds at 65,536 targets.
constexpr Millis kMaxDefaultTimeout{1000};
constexpr std::int64_t kDefaultPacketSize = 8;  // the send time alone
constexpr std::int64_t kMinPacketSize = 8;       // the send time
constexpr std::int64_t kMaxPacketSize = 65507;   // the largest echo data of one IPv4 datagram
constexpr Millis kMinInterval{10};
constexpr Millis kDefaultResolveInterval{5 * 60 * 1000};
constexpr Millis kMinResolveInterval{1000};
// How long one name lookup may take (--resolve.timeout): a resolver whose servers all
// stay silent would give up only after resolv.conf's timeout and attempts (10 s by
// default). The least and the most: room for a server across the world and a retry,
// and a silent one noticed within a minute.
constexpr Millis kDefaultLookupDeadline{5000};
constexpr Millis kMinLookupDeadline{100};
constexpr Millis kMaxLookupDeadline{60000};
// What /probe leaves of Prometheus' scrape timeout for its reply to reach the scraper
// (--probe.timeout-offset), and the most it may leave: more than a few seconds would
// leave a probe of a usual scrape timeout no time at all.
constexpr Millis kDefaultProbeTimeoutOffset{500};
constexpr Millis kMaxProbeTimeoutOffset{10000};
// Raw sockets where the process may open them (root, CAP_NET_RAW), datagram ("ping")
// sockets where it may not: the exporter runs unprivileged where the system's
// net.ipv4.ping_group_range admits its group, and as before where it has the capability.
constexpr SocketKind kDefaultSockets = SocketKind::kRawThenDatagram;
// The native histograms' schemas that Prometheus reads.
constexpr int kMinNativeSchema = -4;
constexpr int kMaxNativeSchema = 8;
// 8 buckets per doubling: about 4.4 % between a bucket's middle and its bounds.
constexpr int kDefaultNativeSchema = 3;
// A round trip of a microsecond or less is below what the clock and the kernel tell
// apart; it counts as zero.
constexpr double kDefaultNativeZeroThreshold = 1e-6;

// The group of the targets given on the command line.
constexpr std::string_view kCommandLineGroup = "default";

// 50 µs doubling up to 26.2144 s: 20 bounds.
std::vector<double> defaultBuckets();

// Which series a group's round trips make: one histogram per target, one for the group,
// or none.
enum class HistogramSeries { kTarget, kGroup, kNone };
// Which series a group's requests and replies make: per target, per prefix of the
// targets' addresses (of CounterMode::prefixLen bits; IPv4 addresses at most 32), or one
// for the group.
enum class CounterSeries { kTarget, kPrefix, kGroup };
struct CounterMode {
  CounterSeries series = CounterSeries::kTarget;
  int prefixLen = 0;  // kPrefix: 0 to 128
  bool operator==(const CounterMode&) const = default;
};

// Which IP version of a name's addresses is taken: any (the resolver's order), or IPv4
// or IPv6 first; without |fallback|, only that version.
enum class IPProtocol { kAny, kIPv4, kIPv6 };
struct IPPreference {
  IPProtocol protocol = IPProtocol::kAny;
  bool fallback = true;
  bool operator==(const IPPreference&) const = default;
};

// "ip4", "ip6"; false for another text.
bool parseIPProtocol(std::string_view text, IPProtocol* out);

// Of |all| (in the resolver's order), the addresses that |pref| takes: those of the
// preferred version in their order, or, when there are none and |pref| falls back (or
// prefers none), |all| as it is. Empty when nothing fits.
std::vector<std::shared_ptr<const IPAddress>> preferredAddresses(
    const std::vector<std::shared_ptr<const IPAddress>>& all, const IPPreference& pref);

struct GroupConfig {
  std::string name;
  std::vector<HostSpec> hosts;  // in configured order, no text twice
  Millis interval = kDefaultInterval;
  Millis timeout{0};            // set by the parser (explicit or the default)
  std::int64_t packetSize = kDefaultPacketSize;
  std::vector<std::pair<std::string, std::string>> labels;  // sorted by name
  // The group's Pinger settings; the defaults are the library's "none" values.
  std::string source;      // IPv4 address text; "" any
  std::string source6;     // IPv6 address text, a zone allowed; "" any
  std::string interface;   // "" none
  int ttl = 0;             // 0: the system's default
  int trafficClass = -1;   // -1: the system's default
  std::uint32_t mark = 0;  // 0: none
  SocketKind sockets = kDefaultSockets;
  bool dontFragment = false;  // requests never fragmented (Pinger::DontFragment)
  // The round-trip histogram: the group's own classic bounds (empty: the configuration's)
  // and the native histogram's layout.
  std::vector<double> buckets;
  int nativeSchema = kDefaultNativeSchema;
  double nativeZeroThreshold = kDefaultNativeZeroThreshold;
  HistogramSeries histogram = HistogramSeries::kTarget;
  CounterMode counters;
  // Whether the network and broadcast addresses of IPv4 prefixes of 4 addresses or more
  // (/30 and shorter) are pinged too; by default they are left out.
  bool includeNetworkBroadcast = false;
  // Whether a name is pinged at every address it resolves to (a target each, with the
  // address in "ip"), not only at the first.
  bool allAddresses = false;
  // Which of a name's addresses the group takes (the first of them, or all of them).
  IPPreference ipPreference;
  // Whether each target has a series of its last reply's TTL or hop limit
  // (echoround_reply_hop_limit); off by default, since it is a series a target.
  bool replyHopLimit = false;
  // Globs of files in Prometheus' file_sd format whose targets join |hosts| (relative
  // ones from the configuration file's folder); see file_sd.h.
  std::vector<std::string> fileSD;
};

// The configuration text of a socket kind: "raw", "datagram", "raw_then_datagram".
std::string_view socketKindText(SocketKind kind);

struct Config {
  std::vector<GroupConfig> groups;
  Millis resolveInterval = kDefaultResolveInterval;
  std::vector<double> buckets = defaultBuckets();  // seconds, increasing
  bool bucketsConfigured = false;                  // rtt_buckets given
};

// A group's round-trip histogram settings under |config|: its classic bounds, and whether
// the protobuf format sends them beside the native histogram (where rtt_buckets was
// configured, for the group or for all).
std::vector<double> groupBuckets(const Config& config, const GroupConfig& g);
bool groupClassicInProtobuf(const Config& config, const GroupConfig& g);

// A duration such as "1s", "250ms", "1m30s", "2h", "1.5s", "0.2s": numbers (a decimal
// fraction allowed) with the units ms, s, m, h, d, largest first, that add up to whole
// milliseconds. Null for anything else.
std::optional<Millis> parseDuration(std::string_view text);

// "1s", "250ms", "1m30s": the shortest text of |d| in the form above ("0s" for zero).
std::string durationText(Millis d);

// Parses the YAML text of a configuration file. On a fault returns null and sets |err|
// to "FILE:LINE:COLUMN: what" (line and column counted from 1).
std::optional<Config> parseConfig(std::string_view yaml, std::string_view fileName,
                                  std::string* err);

// The largest configuration file read: far above any real one (a million hosts in a
// file are about 20 MiB), small enough that a mistaken path costs little memory.
constexpr std::size_t kMaxConfigFileBytes = std::size_t{64} << 20;

enum class LoadStatus {
  kLoaded,
  kAbsent,  // no file at the path; an empty configuration
  kEmpty,   // a file with no bytes, or only blanks and comments; an empty configuration
  kFailed,  // |err| says why
};

// Reads and parses |path|: a regular file of at most kMaxConfigFileBytes. It is opened
// without blocking, so a FIFO or a device at the path is refused at once, not waited on.
LoadStatus loadConfigFile(const std::string& path, Config* out, std::string* err);


// Parses a file in Prometheus' file_sd format, JSON or YAML: a list of
//   {targets: [HOST, ...], labels: {NAME: VALUE, ...}}
// (labels optional). Each target is read as a configured host and carries its entry's
// labels, which obey the rules of a group's labels. On a fault returns null and sets
// |err| to "FILE:LINE:COLUMN: what".
std::optional<std::vector<HostSpec>> parseFileSD(std::string_view text,
                                                 std::string_view fileName, std::string* err);

// The settings of the group "default" that the command line gives (--targets.interval,
// --targets.size, --targets.rtt-buckets); unset ones keep the defaults.
struct CommandLineSettings {
  std::optional<Millis> interval;
  std::optional<std::int64_t> size;
  std::vector<double> buckets;  // empty: the configuration's
  bool Any() const { return interval || size || !buckets.empty(); }
};

// Adds |hosts| to the group "default" (made with |settings|, last, when the configuration
// has none); a host text already in that group is not added twice. False with |err| set
// when |settings| has any and the configuration has a group "default" of its own: which
// settings its targets get would be a guess.
bool addCommandLineTargets(Config* config, const std::vector<HostSpec>& hosts,
                           const CommandLineSettings& settings = {}, std::string* err = nullptr);

// The default timeout of a group with |interval|.
Millis defaultTimeout(Millis interval);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_CONFIG_CONFIG_H_
