// The reader of the "hosts:" line of nsswitch.conf on any file content: it always gives
// at least one source, and comment lines and blank lines change nothing.
#include <string>

#include "frontend/lookup_internal.h"
#include "fuzz/fuzz_check.h"

namespace {

bool sameSources(const std::vector<echoround::frontend::HostsSource>& a,
                 const std::vector<echoround::frontend::HostsSource>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name) return false;
    for (int s = 0; s < 4; ++s)
      if (a[i].returnOn[s] != b[i].returnOn[s]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content = echoround::fuzz::asText(data, size);
  const auto sources = echoround::frontend::hostsSources(content);
  FUZZ_CHECK(!sources.empty());
  const std::string padded = "# hosts: nothing\n\n" + std::string(content);
  FUZZ_CHECK(sameSources(sources, echoround::frontend::hostsSources(padded)));
  return 0;
}
