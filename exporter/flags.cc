#include "exporter/flags.h"

#include <charconv>

namespace echoround::exporter {

std::string usageText() {
  return std::string(
             "usage: echoround-exporter [--config.file=FILE] [--web.listen-address=HOST:PORT]\n"
             "                          [--shard=K/N] [--targets.max=N] [TARGET ...]\n"
             "\n"
             "Pings every TARGET (host name, IPv4/IPv6 address or CIDR prefix) and the\n"
             "targets of the configuration file, and serves Prometheus metrics.\n"
             "\n"
             "  --config.file=FILE          YAML configuration; reloaded on SIGHUP\n"
             "  --web.listen-address=ADDR   where to serve HTTP (default \"") +
         kDefaultListenAddress +
         "\": every address)\n"
         "  --shard=K/N                 keep the targets of shard K of N (default 1/1)\n"
         "  --targets.max=N             refuse a configuration of more targets (default " +
         std::to_string(kDefaultMaxTargets) + ")\n"
         "  -h, --help                  show this text\n"
         "  --version                   show the version\n"
         "\n"
         "Command-line targets join the group \"default\". Endpoints: /metrics, /map,\n"
         "/map.json, /-/healthy and /.\n";
}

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
      if (arg == "-h" || arg == "--help") {
        o.help = true;
        continue;
      }
      if (arg == "--version") {
        o.version = true;
        continue;
      }
      const std::size_t eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      if (name != "--config.file" && name != "--web.listen-address" && name != "--shard" &&
          name != "--targets.max") {
        *err = "unknown flag " + name;
        return std::nullopt;
      }
      std::string value;
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        *err = "flag " + name + " needs a value";
        return std::nullopt;
      }
      if (name == "--config.file") {
        o.configFile = value;
      } else if (name == "--web.listen-address") {
        o.listenAddress = value;
      } else if (name == "--targets.max") {
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n == 0) {
          *err = "invalid --targets.max \"" + value + "\": want a whole number of targets, at least 1";
          return std::nullopt;
        }
        o.maxTargets = n;
      } else {
        std::optional<Shard> s = parseShard(value, err);
        if (!s) return std::nullopt;
        o.shard = *s;
      }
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
  return o;
}

}  // namespace echoround::exporter
