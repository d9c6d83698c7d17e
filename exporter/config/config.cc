// The configuration file's reader: each key checked against its rules, with the file,
// line and column of a fault; the command-line targets joined as their own group.
#include "exporter/config/config.h"

#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include <yaml-cpp/yaml.h>

#include "exporter/base/bounded_file.h"
#include "exporter/base/text.h"
#include "exporter/config/yaml_read.h"

namespace echoround::exporter {
namespace {

// A scalar that becomes a label value or is shown on a page: it must be UTF-8, which
// Prometheus requires of every label of a scrape.
std::string utf8Text(const YAML::Node& node, const std::string& path, const char* want) {
  std::string text = yamlScalar(node, path, want);
  std::size_t bad = 0;
  if (!validUTF8(text, &bad))
    yamlFail(node, path + ": not valid UTF-8 (byte " + std::to_string(bad + 1) + ")");
  return text;
}

// One key of a mapping and the function that reads its value into |Into|.
template <typename Into>
struct Key {
  const char* name;
  void (*read)(const YAML::Node& value, const std::string& path, Into& into);
};

// Reads the pairs of |map| in file order, each with the reader of its key in |keys|;
// a key that is not there, or that comes twice, is a fault.
template <typename Into, std::size_t N>
void readKeys(const YAML::Node& map, const std::string& path, const Key<Into> (&keys)[N],
              Into& into) {
  std::set<std::string> seen;
  const std::string where = path.empty() ? "" : path + ": ";
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!it->first.IsScalar()) yamlFail(it->first, where + "field names must be texts");
    const std::string key = it->first.Scalar();
    const Key<Into>* k = std::find_if(std::begin(keys), std::end(keys),
                                      [&](const Key<Into>& x) { return key == x.name; });
    if (k == std::end(keys)) yamlFail(it->first, where + "unknown field " + quoted(key));
    if (!seen.insert(key).second) yamlFail(it->first, where + "duplicate field " + quoted(key));
    k->read(it->second, path.empty() ? key : path + "." + key, into);
  }
}

Millis durationField(const YAML::Node& node, const std::string& path, Millis min) {
  const std::string text = yamlScalar(node, path, "a duration");
  const std::optional<Millis> d = parseDuration(text);
  if (!d) {
    yamlFail(node, path + ": invalid duration " + quoted(text) +
                   " (want numbers with the units ms, s, m, h, d, largest first, in whole "
                   "milliseconds, e.g. 1s, 1.5s or 1m30s)");
  }
  if (*d < min) yamlFail(node, path + ": must be at least " + durationText(min));
  return *d;
}

bool validLabelName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool reservedLabelName(std::string_view name) {
  return name == "group" || name == "host" || name == "ip" || name == "le" ||
         name == "error" || name == "version" || name == "reason" || name == "prefix" ||
         name.substr(0, 2) == "__";
}

std::vector<std::pair<std::string, std::string>> labelsField(const YAML::Node& node,
                                                             const std::string& path) {
  if (node.IsNull()) return {};
  if (!node.IsMap()) yamlFail(node, path + ": expected a mapping of label names to values");
  std::vector<std::pair<std::string, std::string>> labels;
  std::set<std::string> seen;
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (!it->first.IsScalar()) yamlFail(it->first, path + ": label names must be texts");
    const std::string name = it->first.Scalar();
    if (!validLabelName(name)) yamlFail(it->first, path + ": invalid label name " + quoted(name));
    if (reservedLabelName(name))
      yamlFail(it->first, path + ": label name " + quoted(name) + " is reserved");
    if (!seen.insert(name).second) yamlFail(it->first, path + ": duplicate label " + quoted(name));
    labels.emplace_back(name, utf8Text(it->second, path + "." + name, "a text"));
  }
  std::sort(labels.begin(), labels.end());
  return labels;
}

// One entry of a group's hosts: the target's text, or a mapping of it ("host") and its
// labels ("labels", checked like the group's).
HostSpec hostEntry(const YAML::Node& node, const std::string& path) {
  // reset() rebinds a node; assigning one would write into the tree.
  YAML::Node text;
  text.reset(node);
  std::vector<std::pair<std::string, std::string>> labels;
  if (node.IsMap()) {
    bool haveHost = false, haveLabels = false;
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!it->first.IsScalar()) yamlFail(it->first, path + ": field names must be texts");
      const std::string key = it->first.Scalar();
      if (key == "host" && !haveHost) {
        text.reset(it->second);
        haveHost = true;
      } else if (key == "labels" && !haveLabels) {
        labels = labelsField(it->second, path + ".labels");
        haveLabels = true;
      } else {
        yamlFail(it->first, path + ": " + (key == "host" || key == "labels" ? "duplicate" : "unknown") +
                            " field " + quoted(key));
      }
    }
    if (!haveHost) yamlFail(node, path + ": missing field \"host\"");
  }
  const std::string where = node.IsMap() ? path + ".host" : path;
  const std::string hostText = yamlScalar(text, where, "a host, address or prefix");
  std::string err;
  std::optional<HostSpec> spec = parseHost(hostText, &err);
  if (!spec) yamlFail(text, where + ": " + err);
  spec->labels = std::move(labels);
  return std::move(*spec);
}

std::vector<HostSpec> hostsField(const YAML::Node& node, const std::string& path) {
  if (node.IsNull()) return {};
  if (!node.IsSequence()) yamlFail(node, path + ": expected a list of hosts");
  std::vector<HostSpec> hosts;
  std::map<std::string, std::string> seen;  // identity -> the text it was first given as
  for (std::size_t i = 0; i < node.size(); ++i) {
    const std::string itemPath = path + "[" + std::to_string(i) + "]";
    HostSpec spec = hostEntry(node[i], itemPath);
    const auto [it, added] = seen.try_emplace(hostIdentity(spec), spec.text);
    if (!added) {
      yamlFail(node[i], itemPath + ": duplicate host " + quoted(spec.text) +
                            (it->second == spec.text ? "" : " (the same as " + quoted(it->second) + ")"));
    }
    hosts.push_back(std::move(spec));
  }
  return hosts;
}

std::vector<std::string> fileSDField(const YAML::Node& node, const std::string& path) {
  if (!node.IsSequence()) yamlFail(node, path + ": expected a list of file names or globs");
  std::vector<std::string> globs;
  for (std::size_t i = 0; i < node.size(); ++i) {
    const std::string itemPath = path + "[" + std::to_string(i) + "]";
    std::string text = utf8Text(node[i], itemPath, "a file name or glob");
    if (text.empty() || text.find('\0') != std::string::npos)
      yamlFail(node[i], itemPath + ": must be a file name or glob");
    globs.push_back(std::move(text));
  }
  return globs;
}

// One entry of a file_sd file: its targets, each with the entry's labels.
struct FileSDEntry {
  std::vector<HostSpec> hosts;
  std::vector<std::pair<std::string, std::string>> labels;
};

constexpr Key<FileSDEntry> kFileSDKeys[] = {
    {"targets",
     [](const YAML::Node& v, const std::string& path, FileSDEntry& e) {
       e.hosts = hostsField(v, path);
     }},
    {"labels",
     [](const YAML::Node& v, const std::string& path, FileSDEntry& e) {
       e.labels = labelsField(v, path);
     }},
};

std::vector<HostSpec> fileSDOf(const YAML::Node& root) {
  if (root.IsNull()) return {};
  if (!root.IsSequence()) yamlFail(root, "expected a list of {targets, labels} entries");
  std::vector<HostSpec> hosts;
  for (std::size_t i = 0; i < root.size(); ++i) {
    const std::string path = "[" + std::to_string(i) + "]";
    if (!root[i].IsMap()) yamlFail(root[i], path + ": expected a mapping with targets and labels");
    FileSDEntry e;
    readKeys(root[i], path, kFileSDKeys, e);
    for (HostSpec& h : e.hosts) {
      h.labels = e.labels;
      hosts.push_back(std::move(h));
    }
  }
  return hosts;
}

std::int64_t packetSizeField(const YAML::Node& node, const std::string& path) {
  const std::string text = yamlScalar(node, path, "a number of bytes");
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      v < kMinPacketSize || v > kMaxPacketSize) {
    yamlFail(node, path + ": must be a whole number of bytes from " + std::to_string(kMinPacketSize) +
                   " to " + std::to_string(kMaxPacketSize) + ", not " + quoted(text));
  }
  return v;
}

// A whole number from |min| to |max|: decimal, or with |hex| also hexadecimal after "0x"
// (traffic classes and marks are often written so).
std::int64_t integerField(const YAML::Node& node, const std::string& path, std::int64_t min,
                          std::int64_t max, bool hex) {
  const std::string text = yamlScalar(node, path, "a whole number");
  std::string_view digits = text;
  int base = 10;
  if (hex && (digits.substr(0, 2) == "0x" || digits.substr(0, 2) == "0X")) {
    digits.remove_prefix(2);
    base = 16;
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || v < min ||
      v > max) {
    yamlFail(node, path + ": must be a whole number from " + std::to_string(min) + " to " +
                   std::to_string(max) + (hex ? " (decimal, or hexadecimal after 0x)" : "") +
                   ", not " + quoted(text));
  }
  return v;
}

// An address of |family|: a source address of the requests (an IPv6 one with "%zone"
// for a link-local one).
std::string addressField(const YAML::Node& node, const std::string& path, AddressFamily family) {
  const std::string name = family == AddressFamily::kIPv4 ? "IPv4" : "IPv6";
  const std::string text = yamlScalar(node, path, ("an " + name + " address").c_str());
  if (!parseAddressLiteral(text, family))
    yamlFail(node, path + ": invalid " + name + " address " + quoted(text));
  return text;
}

std::string interfaceField(const YAML::Node& node, const std::string& path) {
  const std::string text = utf8Text(node, path, "an interface name");
  if (!validInterfaceName(text)) {
    yamlFail(node, path + ": invalid interface name " + quoted(text) + " (1 to " +
                   std::to_string(IF_NAMESIZE - 1) + " bytes without '/', ':' or blanks)");
  }
  return text;
}

bool boolField(const YAML::Node& node, const std::string& path) {
  const std::string text = yamlScalar(node, path, "true or false");
  if (text == "true") return true;
  if (text == "false") return false;
  yamlFail(node, path + ": must be true or false, not " + quoted(text));
}

SocketKind socketsField(const YAML::Node& node, const std::string& path) {
  const std::string text = yamlScalar(node, path, "a socket kind");
  for (const SocketKind k : {SocketKind::kRaw, SocketKind::kDatagram, SocketKind::kRawThenDatagram})
    if (text == socketKindText(k)) return k;
  yamlFail(node, path + ": must be raw, datagram or raw_then_datagram, not " + quoted(text));
}

HistogramSeries histogramField(const YAML::Node& node, const std::string& path) {
  const std::string text = yamlScalar(node, path, "target, group or none");
  if (text == "target") return HistogramSeries::kTarget;
  if (text == "group") return HistogramSeries::kGroup;
  if (text == "none") return HistogramSeries::kNone;
  yamlFail(node, path + ": must be target, group or none, not " + quoted(text));
}

CounterMode countersField(const YAML::Node& node, const std::string& path) {
  const std::string text = yamlScalar(node, path, "target, prefix/LEN or group");
  if (text == "target") return {CounterSeries::kTarget, 0};
  if (text == "group") return {CounterSeries::kGroup, 0};
  const std::string_view prefix = "prefix/";
  int len = -1;
  if (text.compare(0, prefix.size(), prefix) == 0 && text.size() > prefix.size() &&
      text.size() <= prefix.size() + 3 && text[prefix.size()] != '+') {
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data() + prefix.size(), end, len);
    if (ec != std::errc() || at != end) len = -1;
  }
  if (len < 0 || len > 128)
    yamlFail(node, path + ": must be target, prefix/LEN (LEN 0 to 128) or group, not " + quoted(text));
  return {CounterSeries::kPrefix, len};
}

// A finite number of seconds.
double secondsNumber(const YAML::Node& node, const std::string& path) {
  const std::string text = yamlScalar(node, path, "a number of seconds");
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    yamlFail(node, path + ": invalid number " + quoted(text));
  }
  return v;
}

std::vector<double> bucketsField(const YAML::Node& node, const std::string& path) {
  if (!node.IsSequence()) yamlFail(node, path + ": expected a list of upper bounds in seconds");
  if (node.size() == 0) yamlFail(node, path + ": expected at least one upper bound");
  std::vector<double> bounds;
  for (std::size_t i = 0; i < node.size(); ++i) {
    const std::string itemPath = path + "[" + std::to_string(i) + "]";
    const double v = secondsNumber(node[i], itemPath);
    if (v <= 0 || (!bounds.empty() && v <= bounds.back()))
      yamlFail(node[i], itemPath + ": upper bounds must be positive and increasing");
    bounds.push_back(v);
  }
  return bounds;
}

IPProtocol ipProtocolField(const YAML::Node& node, const std::string& path) {
  const std::string text = yamlScalar(node, path, "ip4 or ip6");
  IPProtocol p = IPProtocol::kAny;
  if (!parseIPProtocol(text, &p)) yamlFail(node, path + ": must be ip4 or ip6, not " + quoted(text));
  return p;
}

// The native histogram's zero threshold: up to a second, which is already a round trip
// that counts.
double zeroThresholdField(const YAML::Node& node, const std::string& path) {
  const double v = secondsNumber(node, path);
  if (v < 0 || v > 1) yamlFail(node, path + ": must be from 0 to 1 (second)");
  return v;
}

// A group as its keys are read: the timeout is checked against the interval, and the
// name's presence, once every key is in.
struct GroupDraft {
  GroupConfig g;
  bool haveName = false;
  std::optional<Millis> timeout;
  YAML::Node timeoutNode;
};

// The keys of a group. A new key is one entry here and its field in GroupConfig.
constexpr Key<GroupDraft> kGroupKeys[] = {
    {"file_sd",
     [](const YAML::Node& v, const std::string& path, GroupDraft& d) {
       d.g.fileSD = fileSDField(v, path);
     }},
    {"name",
     [](const YAML::Node& v, const std::string& path, GroupDraft& d) {
       d.g.name = utf8Text(v, path, "a text");
       if (d.g.name.empty()) yamlFail(v, path + ": must not be empty");
       d.haveName = true;
     }},
    {"hosts",
     [](const YAML::Node& v, const std::string& path, GroupDraft& d) {
       d.g.hosts = hostsField(v, path);
     }},
    {"interval",
     [](const YAML::Node& v, const std::string& path, GroupDraft& d) {
       d.g.interval = durationField(v, path, kMinInterval);
     }},
    {"timeout",
     [](const YAML::Node& v, const std::string& path, GroupDraft& d) {
       d.timeout = durationField(v, path, Millis{1});
       d.timeoutNode = v;
     }},
    {"size",
     [](const YAML::Node& v, const std::string& path, GroupDraft& d) {
       d.g.packetSize = packetSizeField(v, path);
     }},
    {"labels",
     [](const YAML::Node& v, const std::string& path, GroupDraft& d) {
       d.g.labels = labelsField(v, path);
     }},
    {"source",
     [](const YAML::Node& v, const std::string& path, GroupDraft& d) {
       d.g.source = addressField(v, path, AddressFamily::kIPv4);
     }},
    {"source6",
     [](const YAML::Node& v, const std::string& path, GroupDraft& d) {
       d.g.source6 = addressField(v, path, AddressFamily::kIPv6);
     }},
    {"interface",
     [](const YAML::Node& v, const std::string& path, GroupDraft& d) {
       d.g.interface = interfaceField(v, path);
     }},
    {"ttl",
     [](const YAML::Node& v, const std::string& path, GroupDraft& d) {
       d.g.ttl = static_cast<int>(integerField(v, path, 1, 255, false));
     }},
    {"traffic_class",
     [](const YAML::Node& v, const std::string& path, GroupDraft& d) {
       d.g.trafficClass = static_cast<int>(integerField(v, path, 0, 255, true));
     }},
    {"mark",
     [](const YAML::Node& v, const std::string& path, GroupDraft& d) {
       d.g.mark = static_cast<std::uint32_t>(integerField(v, path, 0, UINT32_MAX, true));
     }},
    {"sockets",
     [](const YAML::Node& v, const std::string& path, GroupDraft& d) {
       d.g.sockets = socketsField(v, path);
     }},
    {"rtt_buckets",
     [](const YAML::Node& v, const std::string& path, GroupDraft& d) {
       d.g.buckets = bucketsField(v, path);
     }},
    {"native_schema",
     [](const YAML::Node& v, const std::string& path, GroupDraft& d) {
       d.g.nativeSchema =
           static_cast<int>(integerField(v, path, kMinNativeSchema, kMaxNativeSchema, false));
     }},
    {"native_zero_threshold",
     [](const YAML::Node& v, const std::string& path, GroupDraft& d) {
       d.g.nativeZeroThreshold = zeroThresholdField(v, path);
     }},
    {"histogram",
     [](const YAML::Node& v, const std::string& path, GroupDraft& d) {
       d.g.histogram = histogramField(v, path);
     }},
    {"counters",
     [](const YAML::Node& v, const std::string& path, GroupDraft& d) {
       d.g.counters = countersField(v, path);
     }},
    {"include_network_broadcast",
     [](const YAML::Node& v, const std::string& path, GroupDraft& d) {
       d.g.includeNetworkBroadcast = boolField(v, path);
     }},
    {"all_addresses",
     [](const YAML::Node& v, const std::string& path, GroupDraft& d) {
       d.g.allAddresses = boolField(v, path);
     }},
    {"preferred_ip_protocol",
     [](const YAML::Node& v, const std::string& path, GroupDraft& d) {
       d.g.ipPreference.protocol = ipProtocolField(v, path);
     }},
    {"ip_protocol_fallback",
     [](const YAML::Node& v, const std::string& path, GroupDraft& d) {
       d.g.ipPreference.fallback = boolField(v, path);
     }},
    {"dont_fragment",
     [](const YAML::Node& v, const std::string& path, GroupDraft& d) {
       d.g.dontFragment = boolField(v, path);
     }},
    {"reply_hop_limit",
     [](const YAML::Node& v, const std::string& path, GroupDraft& d) {
       d.g.replyHopLimit = boolField(v, path);
     }},
};

GroupConfig groupField(const YAML::Node& node, const std::string& path) {
  if (!node.IsMap()) yamlFail(node, path + ": expected a mapping with name and hosts");
  GroupDraft d;
  readKeys(node, path, kGroupKeys, d);
  if (!d.haveName) yamlFail(node, path + ": missing field \"name\"");
  if (d.timeout) {
    if (*d.timeout >= d.g.interval) {
      yamlFail(d.timeoutNode, path + ".timeout: must be shorter than the interval (" +
                              durationText(d.g.interval) + ")");
    }
    d.g.timeout = *d.timeout;
  } else {
    d.g.timeout = defaultTimeout(d.g.interval);
  }
  return std::move(d.g);
}

void groupsField(const YAML::Node& value, const std::string& path, Config& c) {
  if (value.IsNull()) return;
  if (!value.IsSequence()) yamlFail(value, path + ": expected a list of groups");
  std::set<std::string> names;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::string itemPath = path + "[" + std::to_string(i) + "]";
    GroupConfig g = groupField(value[i], itemPath);
    if (!names.insert(g.name).second)
      yamlFail(value[i]["name"], itemPath + ".name: duplicate group name " + quoted(g.name));
    c.groups.push_back(std::move(g));
  }
}

// The keys at the top of the file.
constexpr Key<Config> kTopKeys[] = {
    {"groups", groupsField},
    {"resolve_interval",
     [](const YAML::Node& v, const std::string& path, Config& c) {
       c.resolveInterval = durationField(v, path, kMinResolveInterval);
     }},
    {"rtt_buckets",
     [](const YAML::Node& v, const std::string& path, Config& c) {
       c.buckets = bucketsField(v, path);
       c.bucketsConfigured = true;
     }},
};

Config configOf(const YAML::Node& root) {
  Config c;
  if (root.IsNull()) return c;  // An empty file: no groups.
  if (!root.IsMap()) yamlFail(root, "the configuration must be a mapping");
  readKeys(root, "", kTopKeys, c);
  return c;
}

// True when |yaml| holds nothing but blanks and comments.
bool isBlank(std::string_view yaml) {
  bool comment = false;
  for (const char c : yaml) {
    if (c == '\n') {
      comment = false;
    } else if (!comment && c == '#') {
      comment = true;
    } else if (!comment && c != ' ' && c != '\t' && c != '\r') {
      return false;
    }
  }
  return true;
}

}  // namespace

bool parseIPProtocol(std::string_view text, IPProtocol* out) {
  if (text == "ip4") *out = IPProtocol::kIPv4;
  else if (text == "ip6") *out = IPProtocol::kIPv6;
  else return false;
  return true;
}

std::vector<std::shared_ptr<const IPAddress>> preferredAddresses(
    const std::vector<std::shared_ptr<const IPAddress>>& all, const IPPreference& pref) {
  if (pref.protocol == IPProtocol::kAny) return all;
  std::vector<std::shared_ptr<const IPAddress>> out;
  for (const auto& a : all)
    if (a && isIPv4(*a) == (pref.protocol == IPProtocol::kIPv4)) out.push_back(a);
  if (out.empty() && pref.fallback) return all;
  return out;
}

std::string_view socketKindText(SocketKind kind) {
  switch (kind) {
    case SocketKind::kRaw:
      return "raw";
    case SocketKind::kDatagram:
      return "datagram";
    case SocketKind::kRawThenDatagram:
      return "raw_then_datagram";
  }
  return "raw_then_datagram";
}

std::vector<double> defaultBuckets() {
  std::vector<double> b;
  double bound = 0.00005;
  for (int i = 0; i < 20; ++i, bound *= 2) b.push_back(bound);
  return b;
}

std::vector<double> groupBuckets(const Config& config, const GroupConfig& g) {
  return g.buckets.empty() ? config.buckets : g.buckets;
}

bool groupClassicInProtobuf(const Config& config, const GroupConfig& g) {
  return config.bucketsConfigured || !g.buckets.empty();
}

Millis defaultTimeout(Millis interval) {
  return std::min(Millis{interval.count() / 2}, kMaxDefaultTimeout);
}

std::optional<Millis> parseDuration(std::string_view text) {
  struct Unit {
    const char* name;
    std::int64_t ms;
  };
  // Longer names first, so that "ms" is not read as "m".
  static constexpr Unit kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60000},
                                    {"h", 3600000}, {"d", 86400000}};
  if (text.empty()) return std::nullopt;
  std::int64_t total = 0;
  std::int64_t lastUnit = INT64_MAX;
  while (!text.empty()) {
    // A number: digits, and a fraction after a '.' ("1.5s", "0.2s", ".5s" is not one).
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end == text.data() || n < 0) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    std::string_view fraction;
    if (!text.empty() && text[0] == '.') {
      std::size_t digits = 1;
      while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
      fraction = text.substr(1, digits - 1);
      if (fraction.empty()) return std::nullopt;
      text.remove_prefix(digits);
    }
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      const std::string_view name(u.name);
      if (text.substr(0, name.size()) == name) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr || unit->ms >= lastUnit) return std::nullopt;
    text.remove_prefix(std::strlen(unit->name));
    lastUnit = unit->ms;
    if (n > (INT64_MAX - total) / unit->ms) return std::nullopt;
    total += n * unit->ms;
    // The fraction in milliseconds, which must come out whole: "1.5ms" is refused.
    std::int64_t part = 0;
    std::int64_t scale = 1;
    for (const char c : fraction) {
      if (scale > INT64_MAX / 10 / unit->ms) {
        if (c != '0') return std::nullopt;  // finer than a millisecond
        continue;
      }
      part = part * 10 + (c - '0');
      scale *= 10;
    }
    if ((part * unit->ms) % scale != 0) return std::nullopt;
    if (part * unit->ms / scale > INT64_MAX - total) return std::nullopt;
    total += part * unit->ms / scale;
  }
  return Millis{total};
}

std::string durationText(Millis d) {
  std::int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string out;
  static constexpr std::pair<const char*, std::int64_t> kUnits[] = {
      {"d", 86400000}, {"h", 3600000}, {"m", 60000}, {"s", 1000}, {"ms", 1}};
  for (const auto& [name, size] : kUnits) {
    if (ms >= size) {
      out += std::to_string(ms / size) + name;
      ms %= size;
    }
  }
  return out;
}

std::optional<Config> parseConfig(std::string_view yaml, std::string_view fileName,
                                  std::string* err) {
  return readYaml<Config>(yaml, fileName, err, configOf);
}

LoadStatus loadConfigFile(const std::string& path, Config* out, std::string* err) {
  std::string text;
  const std::string fault = readBoundedFile(path, kMaxConfigFileBytes, &text);
  if (fault == errnoText(ENOENT)) {
    *out = Config{};
    return LoadStatus::kAbsent;
  }
  if (!fault.empty()) {
    *err = "cannot read " + path + ": " + fault;
    return LoadStatus::kFailed;
  }
  std::optional<Config> c = parseConfig(text, path, err);
  if (!c) return LoadStatus::kFailed;
  *out = std::move(*c);
  return isBlank(text) ? LoadStatus::kEmpty : LoadStatus::kLoaded;
}

std::optional<std::vector<HostSpec>> parseFileSD(std::string_view text,
                                                 std::string_view fileName, std::string* err) {
  return readYaml<std::vector<HostSpec>>(text, fileName, err, fileSDOf);
}

bool addCommandLineTargets(Config* config, const std::vector<HostSpec>& hosts,
                           const CommandLineSettings& settings, std::string* err) {
  if (hosts.empty()) return true;
  auto it = std::find_if(config->groups.begin(), config->groups.end(),
                         [](const GroupConfig& g) { return g.name == kCommandLineGroup; });
  if (it != config->groups.end() && settings.Any()) {
    if (err) {
      *err = "the configuration file has a group \"" + std::string(kCommandLineGroup) +
             "\", which the command-line targets join: give their settings in that group, "
             "not with --targets.interval, --targets.size or --targets.rtt-buckets";
    }
    return false;
  }
  if (it == config->groups.end()) {
    GroupConfig g;
    g.name = std::string(kCommandLineGroup);
    if (settings.interval) g.interval = *settings.interval;
    g.timeout = defaultTimeout(g.interval);
    if (settings.size) g.packetSize = *settings.size;
    g.buckets = settings.buckets;
    config->groups.push_back(std::move(g));
    it = config->groups.end() - 1;
  }
  for (const HostSpec& h : hosts) {
    const std::string identity = hostIdentity(h);
    const bool present = std::any_of(it->hosts.begin(), it->hosts.end(),
                                     [&](const HostSpec& x) { return hostIdentity(x) == identity; });
    if (!present) it->hosts.push_back(h);
  }
  return true;
}

}  // namespace echoround::exporter
