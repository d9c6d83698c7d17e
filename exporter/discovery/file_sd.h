// Hosts that groups take from files in Prometheus' file_sd format (a group's `file_sd`
// globs), read again when the files change. Each file is held to the configuration's
// rules (a regular file of bounded size, UTF-8 labels, valid hosts); a file that breaks
// them keeps the hosts it last had, so a faulty file never takes a working state away.
#ifndef ECHOROUND_EXPORTER_DISCOVERY_FILE_SD_H_
#define ECHOROUND_EXPORTER_DISCOVERY_FILE_SD_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "exporter/config/config.h"

namespace echoround::exporter {

// The most files that one glob takes; the others are left out, with a log line.
constexpr std::size_t kMaxFileSDFilesPerGlob = 1000;

// The main thread's; not shared.
class FileSDTargets {
 public:
  // Adds to each group of |config| that has file_sd globs the hosts of the files they
  // match, in the order of the globs and of the sorted file names; a host text that the
  // group has already is not added again. |baseDir| is where relative globs start. A file
  // that cannot be read or parsed gives the hosts of its last good reading (none before
  // the first), and is logged once per change of the file. Returns true when the hosts
  // added differ from the last call's.
  bool Expand(Config* config, const std::string& baseDir);

  // Has the next Expand() read every file again (at SIGHUP), keeping what they gave.
  void ReadAgain();

  // True when a group of |config| has file_sd globs.
  static bool Used(const Config& config);

 private:
  struct FileState {
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtimeNs = 0;
    std::vector<HostSpec> hosts;  // of the last good reading
  };
  // The hosts of |path|, read again when its identity, size or time changed. Sets
  // |changed| when it did.
  const std::vector<HostSpec>& hostsOf(const std::string& path, bool* changed);

  std::map<std::string, FileState> files_;
  std::string lastAdded_;  // the hosts added by the last call, with their labels, as text
};

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_DISCOVERY_FILE_SD_H_
