// The file_sd files of the groups: their globs expanded, each file read and checked, and
// the hosts a faulty file last had kept.
#include "exporter/discovery/file_sd.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "exporter/base/bounded_file.h"
#include "exporter/base/logfmt.h"

namespace echoround::exporter {
namespace {

std::vector<std::string> matches(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  std::sort(out.begin(), out.end());
  if (out.size() > kMaxFileSDFilesPerGlob) {
    logMessage(LogLevel::kWarn, "file_sd glob matches too many files; taking the first",
               {{"glob", pattern}, {"files", std::to_string(out.size())},
                {"taken", std::to_string(kMaxFileSDFilesPerGlob)}});
    out.resize(kMaxFileSDFilesPerGlob);
  }
  return out;
}

}  // namespace

const std::vector<HostSpec>& FileSDTargets::hostsOf(const std::string& path, bool* changed) {
  FileState& f = files_[path];
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) st = {};
  const auto mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const bool same = f.dev == st.st_dev && f.ino == st.st_ino &&
                    f.size == static_cast<std::uint64_t>(st.st_size) && f.mtimeNs == mtimeNs;
  if (same) return f.hosts;
  *changed = true;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.mtimeNs = mtimeNs;
  std::string text;
  std::string err;
  const std::string fault = readBoundedFile(path, kMaxConfigFileBytes, &text);
  if (!fault.empty()) {
    err = "cannot read " + path + ": " + fault;
  } else if (std::optional<std::vector<HostSpec>> hosts = parseFileSD(text, path, &err)) {
    f.hosts = std::move(*hosts);
    return f.hosts;
  }
  logMessage(LogLevel::kError, "file_sd file refused; keeping its last targets",
             {{"err", err}, {"kept", std::to_string(f.hosts.size())}});
  return f.hosts;
}

void FileSDTargets::ReadAgain() {
  for (auto& [path, f] : files_) f.mtimeNs = -1;
}

bool FileSDTargets::Used(const Config& config) {
  return std::any_of(config.groups.begin(), config.groups.end(),
                     [](const GroupConfig& g) { return !g.fileSD.empty(); });
}

bool FileSDTargets::Expand(Config* config, const std::string& baseDir) {
  bool changed = false;
  std::vector<std::string> matched;
  std::string added;
  for (GroupConfig& g : config->groups) {
    std::set<std::string> present;
    for (const HostSpec& h : g.hosts) present.insert(hostIdentity(h));
    for (const std::string& pattern : g.fileSD) {
      const std::string full =
          pattern.front() == '/' || baseDir.empty() ? pattern : baseDir + "/" + pattern;
      for (const std::string& path : matches(full)) {
        matched.push_back(path);
        for (const HostSpec& h : hostsOf(path, &changed)) {
          if (!present.insert(hostIdentity(h)).second) continue;
          g.hosts.push_back(h);
          added += g.name + '\n' + h.text;
          for (const auto& [name, value] : h.labels) added += '\n' + name + '=' + value;
          added += '\0';
        }
      }
    }
  }
  // Files no glob matches any more are forgotten; coming back, they are read afresh.
  std::sort(matched.begin(), matched.end());
  matched.erase(std::unique(matched.begin(), matched.end()), matched.end());
  for (auto it = files_.begin(); it != files_.end();)
    it = std::binary_search(matched.begin(), matched.end(), it->first) ? std::next(it)
                                                                        : files_.erase(it);
  if (!changed && added == lastAdded_) return false;
  const bool differ = added != lastAdded_;
  lastAdded_ = std::move(added);
  return differ;
}

}  // namespace echoround::exporter
