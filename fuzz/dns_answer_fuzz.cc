// The DNS answer reader on any response bytes. The first fuzz byte picks the name that
// was asked for; the rest is the response.
#include <string>

#include "frontend/lookup_internal.h"
#include "fuzz/fuzz_check.h"

namespace {

constexpr std::string_view kNames[] = {"example.com", "www.example.com", "a", "EXAMPLE.com."};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view qname = kNames[data[0] % std::size(kNames)];
  const std::vector<std::uint8_t> msg(data + 1, data + size);
  const auto answer = echoround::frontend::readDNSAnswer(msg, qname);
  if (!answer) return 0;
  FUZZ_CHECK(msg.size() >= 12);
  FUZZ_CHECK((msg[2] & 0x80) != 0);  // a response, not a query
  FUZZ_CHECK(answer->rcode == (msg[3] & 0x0f));
  // Every record takes at least 11 bytes (a one-byte name, type, class, TTL, length).
  FUZZ_CHECK(answer->addrs.size() <= static_cast<std::size_t>(msg[6] << 8 | msg[7]));
  FUZZ_CHECK(answer->addrs.size() * 11 <= msg.size());
  for (const auto& a : answer->addrs) {
    FUZZ_CHECK(a.ip.size() == 4 || a.ip.size() == 16);
    FUZZ_CHECK(a.zone.empty());
  }
  return 0;
}
