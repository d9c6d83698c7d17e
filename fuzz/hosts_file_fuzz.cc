// The hosts-file reader: the first line of the fuzz bytes is the name looked up, the
// rest is the file. Names match without regard to case and to one trailing dot, and the
// file read whole gives what its lines read one by one give.
#include <string>
#include <utility>
#include <vector>

#include "frontend/lookup_internal.h"
#include "fuzz/fuzz_check.h"

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

bool sameAddrs(const std::vector<echoround::IPAddress>& a,
               const std::vector<echoround::IPAddress>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].ip != b[i].ip || a[i].zone != b[i].zone) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view content = echoround::fuzz::asText(data, size);
  const std::string_view name = echoround::fuzz::takeUntil(&content, '\n');
  const auto addrs = echoround::frontend::hostsFileAddrs(content, name);

  std::size_t lines = 1;
  for (char c : content) lines += c == '\n' ? 1 : 0;
  FUZZ_CHECK(addrs.size() <= lines);
  for (const auto& a : addrs) FUZZ_CHECK(a.ip.size() == 4 || a.ip.size() == 16);

  // The tool reads the file line by line: the lines one at a time give the same.
  std::vector<echoround::IPAddress> perLine;
  for (std::string_view rest = content; !rest.empty();) {
    for (auto& a : echoround::frontend::hostsFileAddrs(echoround::fuzz::takeUntil(&rest, '\n'), name))
      perLine.push_back(std::move(a));
  }
  FUZZ_CHECK(sameAddrs(addrs, perLine));

  FUZZ_CHECK(sameAddrs(addrs, echoround::frontend::hostsFileAddrs(content, upper(name))));
  if (!name.empty() && name.back() != '.') {
    FUZZ_CHECK(sameAddrs(addrs, echoround::frontend::hostsFileAddrs(content, std::string(name) + ".")));
  }
  return 0;
}
