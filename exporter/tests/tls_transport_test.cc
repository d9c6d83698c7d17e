#include "exporter/http/tls_transport.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace echoround::exporter {
namespace {

// The types of a client's records, in order, and the first one that starts a
// renegotiation (-1: none).
TEST(ClientRecords, TellsARenegotiationFromTheHandshakes) {
  constexpr std::uint8_t kCCS = 20, kAlert = 21, kHandshake = 22, kData = 23;
  const struct {
    const char* why;
    std::vector<std::uint8_t> types;
    int renegotiation;
  } kCases[] = {
      {"TLS 1.2: hello, key exchange, CCS, Finished, data", {kHandshake, kHandshake, kCCS, kHandshake, kData, kData}, -1},
      {"TLS 1.2 with a client certificate", {kHandshake, kHandshake, kHandshake, kHandshake, kCCS, kHandshake, kData}, -1},
      {"TLS 1.2, then a new ClientHello", {kHandshake, kHandshake, kCCS, kHandshake, kData, kHandshake, kData}, 5},
      {"TLS 1.2, a renegotiation before any data", {kHandshake, kHandshake, kCCS, kHandshake, kHandshake}, 4},
      {"TLS 1.3: hello, CCS, the rest as data", {kHandshake, kCCS, kData, kData, kData}, -1},
      {"TLS 1.3 without CCS", {kHandshake, kData, kData}, -1},
      {"TLS 1.3 after a HelloRetryRequest", {kHandshake, kCCS, kHandshake, kData, kData, kAlert}, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    ClientRecords records;
    int first = -1;
    for (std::size_t i = 0; i < c.types.size(); ++i)
      if (records.Renegotiation(c.types[i]) && first < 0) first = static_cast<int>(i);
    EXPECT_EQ(first, c.renegotiation);
  }
}

}  // namespace
}  // namespace echoround::exporter
