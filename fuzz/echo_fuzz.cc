// The byte readers of the echo module on buffers of any length: IPv4 header removal,
// the ICMP message behind an IPv4 header, echo reply parsing, the send time and the
// Internet checksum.
#include <algorithm>
#include <cstring>
#include <vector>

#include "echoround/echo.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace echoround;

// The header length a buffer starts with, as the readers must see it: version 4 and
// 20 <= 4 * IHL <= size; else 0.
std::size_t headerLength(std::span<const std::uint8_t> b) {
  if (b.size() < kIPv4MinHeader || (b[0] >> 4) != 4) return 0;
  const std::size_t h = 4u * (b[0] & 0x0fu);
  return h >= kIPv4MinHeader && h <= b.size() ? h : 0;
}

void checkHeaderRemoval(const std::vector<std::uint8_t>& in) {
  std::vector<std::uint8_t> buf = in;
  removeIPv4Header(buf);
  FUZZ_CHECK(buf.size() == in.size());
  const std::size_t h = headerLength(in);
  if (h == 0) {
    FUZZ_CHECK(buf == in);
    return;
  }
  const std::size_t n = in.size();
  FUZZ_CHECK(std::equal(buf.begin(), buf.begin() + static_cast<long>(n - h), in.begin() + static_cast<long>(h)));
  FUZZ_CHECK(std::equal(buf.begin() + static_cast<long>(n - h), buf.end(), in.begin() + static_cast<long>(n - h)));
}

void checkPayload(std::span<const std::uint8_t> in) {
  const auto msg = ipv4Payload(in);
  const std::size_t h = headerLength(in);
  FUZZ_CHECK(msg.data() == in.data() + h && msg.size() == in.size() - h);
}

void checkReply(std::span<const std::uint8_t> msg, int protocol) {
  const auto r = parseEchoReply(msg, protocol);
  const std::uint8_t want = protocol == kProtocolICMP ? kEchoReplyV4 : kEchoReplyV6;
  const bool isReply = (protocol == kProtocolICMP || protocol == kProtocolICMPv6) &&
                       msg.size() >= 8 && msg[0] == want;
  FUZZ_CHECK(r.has_value() == isReply);
  if (!r) return;
  FUZZ_CHECK(r->type == msg[0] && r->code == msg[1]);
  FUZZ_CHECK(r->id == (msg[4] << 8 | msg[5]) && r->seq == (msg[6] << 8 | msg[7]));
  FUZZ_CHECK(r->data.data() == msg.data() + 8 && r->data.size() == msg.size() - 8);
  if (r->data.size() >= kSendTimeSize) {
    const auto t = bytesToTime(r->data);
    const auto back = timeToBytes(t);
    FUZZ_CHECK(std::equal(back.begin(), back.end(), r->data.begin()));
    (void)rttBetween(platform::wallNow(), t);
    (void)rttBetween(t, platform::WallTime(std::chrono::nanoseconds(INT64_MIN)));
  }
}

// A message with its checksum written into it sums to zero.
void checkChecksum(const std::vector<std::uint8_t>& in) {
  std::vector<std::uint8_t> b = in;
  if (b.size() % 2 != 0) b.push_back(0);
  const std::uint16_t sum = internetChecksum(b);
  FUZZ_CHECK(sum == internetChecksum(in));
  b.push_back(static_cast<std::uint8_t>(sum >> 8));
  b.push_back(static_cast<std::uint8_t>(sum));
  FUZZ_CHECK(internetChecksum(b) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> in(data, data + size);
  checkHeaderRemoval(in);
  checkPayload(in);
  for (int protocol : {kProtocolICMP, kProtocolICMPv6, 17}) checkReply(in, protocol);
  checkChecksum(in);
  return 0;
}
