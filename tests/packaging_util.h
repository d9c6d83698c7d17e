// Small checks shared by the tests of what users get: the install, the packages and the
// example program.
#ifndef ECHOROUND_TESTS_PACKAGING_UTIL_H_
#define ECHOROUND_TESTS_PACKAGING_UTIL_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/testutil.h"

namespace echoround::testutil {

// Exit code and both streams of |r|, for a failure message.
inline std::string describe(const ProcResult& r) {
  return "exit " + std::to_string(r.exitCode) + (r.timedOut ? " (timed out)" : "") +
         "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// True when |text| starts with |prefix|; the rest goes to |rest|.
inline bool cutPrefix(std::string_view text, std::string_view prefix, std::string_view* rest) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  *rest = text.substr(prefix.size());
  return true;
}

// True for a positive duration text below one minute, as a loopback round trip gives:
// "850ns", "41.3µs", "1.5ms", "2s" (no "0s", no sign).
inline bool isPositiveDurationText(std::string_view text) {
  std::size_t i = 0;
  if (text.empty() || text[0] < '1' || text[0] > '9') return false;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
  const std::string_view unit = text.substr(i);
  return unit == "ns" || unit == "\xC2\xB5s" || unit == "ms" || unit == "s";
}

inline const std::string kBuildDir = ECHOROUND_BUILD_DIR;
inline const std::string kSourceDir =
    std::filesystem::path(ECHOROUND_TEST_DIR).parent_path().string();

// A value of this build folder's CMakeCache.txt ("" when it is not set).
inline std::string cacheValue(const std::string& name) {
  std::ifstream cache(kBuildDir + "/CMakeCache.txt");
  std::string line;
  while (std::getline(cache, line)) {
    if (line.rfind(name + ":", 0) != 0) continue;
    std::size_t eq = line.find('=');
    if (eq != std::string::npos) return line.substr(eq + 1);
  }
  return "";
}

// Compiler and linker flags that a program linking this build's library needs: the
// sanitizer runtime when the library was built with one.
inline std::string sanitizerFlags() {
  const std::string sanitize = cacheValue("ECHOROUND_SANITIZE");
  if (sanitize == "address") return "-fsanitize=address,undefined";
  if (sanitize == "thread") return "-fsanitize=thread";
  return "";
}

// The path of this build's exporter, or "" when the build has none.
inline std::string exporterPath() {
#if defined(ECHOROUND_EXPORTER_BIN)
  return ECHOROUND_EXPORTER_BIN;
#else
  return "";
#endif
}

// The words of |text|, split at white space.
inline std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// |paths| with the build type in the exported targets' file name written as CONFIG.
inline std::set<std::string> withConfigPlaceholder(const std::vector<std::string>& paths) {
  const std::string name = "echoroundTargets-";
  const std::string suffix = ".cmake";
  std::set<std::string> out;
  for (std::string p : paths) {
    const std::size_t at = p.rfind(name);
    if (at != std::string::npos && p.size() > at + name.size() + suffix.size() &&
        p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) {
      p = p.substr(0, at) + name + "CONFIG" + suffix;
    }
    out.insert(p);
  }
  return out;
}

// A fresh folder, removed with everything in it by the destructor.
class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "echoround-install-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The file name of this build's Python extension module, or "" when the build has no
// binding; and the Python it was built for.
inline std::string pythonModule() {
#if defined(ECHOROUND_PYTHON_MODULE)
  return ECHOROUND_PYTHON_MODULE;
#else
  return "";
#endif
}
inline std::string pythonPath() {
#if defined(ECHOROUND_PYTHON_BIN)
  return ECHOROUND_PYTHON_BIN;
#else
  return "";
#endif
}
// Where the install puts the package echoround, relative to the prefix.
inline const std::string kPythonPackageDir = "lib/python3/dist-packages/echoround";

// What an install holds, relative to the prefix, by install component (the Debian
// package of the same contents is named in brackets); the exported targets' file for
// the build type is written "echoroundTargets-CONFIG.cmake". The exporter's part and the
// Python package are there only when the build has them.
struct InstallComponent {
  std::string package;
  std::set<std::string> files;
};
inline std::vector<InstallComponent> installComponents() {
  std::vector<InstallComponent> out = {
      {"libechoround0", {"lib/libechoround.so.0", "lib/libechoround.so.0.1.0"}},
      {"libechoround-dev",
       {"include/echoround/echoround.h", "lib/libechoround.so", "lib/libechoround.a",
        "lib/cmake/echoround/echoroundConfig.cmake",
        "lib/cmake/echoround/echoroundConfigVersion.cmake",
        "lib/cmake/echoround/echoroundTargets.cmake",
        "lib/cmake/echoround/echoroundTargets-CONFIG.cmake", "lib/pkgconfig/echoround.pc"}},
      {"echoround", {"bin/echoround", "share/man/man1/echoround.1.gz"}},
  };
  if (!exporterPath().empty()) {
    out.push_back({"echoround-exporter",
                   {"bin/echoround-exporter", "share/man/man8/echoround-exporter.8.gz",
                    "lib/systemd/system/echoround-exporter.service",
                    "etc/echoround-exporter/config.yml", "share/echoround-exporter/rules.yml",
                    "share/echoround-exporter/echoround-exporter.socket"}});
  }
  if (!pythonModule().empty()) {
    std::set<std::string> files;
    for (const std::string& file : {std::string("__init__.py"), std::string("__init__.pyi"),
                                    std::string("py.typed"), pythonModule()})
      files.insert(kPythonPackageDir + "/" + file);
    out.push_back({"python3-echoround", files});
  }
  return out;
}

}  // namespace echoround::testutil

#endif  // ECHOROUND_TESTS_PACKAGING_UTIL_H_
