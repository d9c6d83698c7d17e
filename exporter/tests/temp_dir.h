// A folder of a test's own under /tmp, removed with what it holds.
#ifndef ECHOROUND_EXPORTER_TESTS_TEMP_DIR_H_
#define ECHOROUND_EXPORTER_TESTS_TEMP_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace echoround::exporter {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/echoround_exporter_test.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;  // Removes its folder once.
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_TESTS_TEMP_DIR_H_
