// The command line: echoround-exporter [--config.file=FILE] [--web.listen-address=HOST:PORT]
// [--shard=K/N] [TARGET ...], with --help/-h and --version.
#ifndef ECHOROUND_EXPORTER_FLAGS_H_
#define ECHOROUND_EXPORTER_FLAGS_H_

#include <optional>
#include <string>
#include <vector>

#include "exporter/targets.h"

namespace echoround::exporter {

// Port 9719: clear of the usual exporters' ports (node 9100, blackbox 9115,
// smokeping_prober 9374, ...).
inline constexpr const char* kDefaultListenAddress = ":9719";

struct Options {
  std::string configFile;  // empty: no file
  std::string listenAddress = kDefaultListenAddress;
  Shard shard;
  std::vector<HostSpec> targets;
  bool help = false;
  bool version = false;
};

// Parses the arguments after argv[0]. A flag takes its value after "=" or as the next
// argument; "--" ends the flags. Null with |err| set on a bad command line.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string* err);

std::string usageText();

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_FLAGS_H_
