#include "echoround/echo.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace echoround {

std::array<std::uint8_t, 8> timeToBytes(platform::WallTime t) {
  // Converting to unsigned keeps the two's complement bits, so times before the epoch survive the
  // round trip through bytesToTime.
  const auto n = static_cast<std::uint64_t>(t.time_since_epoch().count());
  std::array<std::uint8_t, 8> b{};
  for (size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return b;
}

platform::WallTime bytesToTime(std::span<const std::uint8_t> b) {
  std::uint64_t n = 0;
  for (size_t i = 0; i < 8; ++i) n |= std::uint64_t{b[i]} << (56 - 8 * i);
  return platform::WallTime(std::chrono::nanoseconds(static_cast<std::int64_t>(n)));
}

std::vector<std::uint8_t> byteSliceOfSize(std::size_t n) {
  return std::vector<std::uint8_t>(n, kFillerByte);
}

namespace {

// Writes the send time |now| and filler into the |size| bytes (at least 8) at |data|.
void fillEchoData(platform::WallTime now, std::uint8_t* data, std::size_t size) {
  const auto sendTime = timeToBytes(now);
  std::copy(sendTime.begin(), sendTime.end(), data);
  std::fill(data + sendTime.size(), data + size, kFillerByte);
}

}  // namespace

std::vector<std::uint8_t> echoData(platform::WallTime now, std::size_t size) {
  size = std::max(size, kSendTimeSize);
  std::vector<std::uint8_t> data(size);
  fillEchoData(now, data.data(), size);
  return data;
}

// Adds 16-bit big-endian words, folds the carries back into the low half and inverts. For example,
// 08 00 00 01 00 02 sums to 0x0803 and gives 0xf7fc.
std::uint16_t internetChecksum(std::span<const std::uint8_t> b) {
  std::uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += (std::uint32_t{b[i]} << 8) | b[i + 1];
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (i < b.size()) sum += std::uint32_t{b[i]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

Error checkEchoRequestSize(std::uint8_t type, std::size_t dataSize) {
  const std::size_t limit = type == kEchoRequestV4 ? kMaxMessageV4 : kMaxMessageV6;
  // Subtracting from the limit avoids a wrap that dataSize + 8 could have. For IPv4, 65507 data
  // bytes still fit and 65508 are refused.
  if (dataSize <= limit - 8) return Error();
  // Echo data comes from a signed 64-bit Size, so adding the 8 header bytes cannot wrap.
  return Error(ErrorKind::kEncode, "encode echo request: message of " +
                                       std::to_string(dataSize + 8) + " bytes exceeds the " +
                                       std::to_string(limit) + " bytes of one datagram");
}

namespace {

// Fills in the header of the echo request |*msg|, whose echo data is in place after its
// first 8 bytes, and for IPv4 its checksum.
void sealEchoRequest(std::uint8_t type, std::uint16_t id, std::uint16_t seq,
                     std::vector<std::uint8_t>* msg) {
  std::uint8_t* m = msg->data();
  m[0] = type;
  m[1] = 0;
  m[2] = 0;
  m[3] = 0;
  m[4] = static_cast<std::uint8_t>(id >> 8);
  m[5] = static_cast<std::uint8_t>(id);
  m[6] = static_cast<std::uint8_t>(seq >> 8);
  m[7] = static_cast<std::uint8_t>(seq);
  if (type == kEchoRequestV4) {
    const std::uint16_t sum = internetChecksum(*msg);
    m[2] = static_cast<std::uint8_t>(sum >> 8);
    m[3] = static_cast<std::uint8_t>(sum);
  }
}

}  // namespace

Error buildEchoRequest(std::uint8_t type, std::uint16_t id, std::uint16_t seq,
                       std::span<const std::uint8_t> data, std::vector<std::uint8_t>* out) {
  if (Error err = checkEchoRequestSize(type, data.size())) return err;
  out->resize(8 + data.size());
  if (!data.empty()) std::memcpy(out->data() + 8, data.data(), data.size());
  sealEchoRequest(type, id, seq, out);
  return Error();
}

Error buildEchoRequest(std::uint8_t type, std::uint16_t id, std::uint16_t seq,
                       platform::WallTime now, std::size_t size, std::vector<std::uint8_t>* out) {
  size = std::max(size, kSendTimeSize);
  if (Error err = checkEchoRequestSize(type, size)) return err;
  out->resize(8 + size);
  fillEchoData(now, out->data() + 8, size);
  sealEchoRequest(type, id, seq, out);
  return Error();
}

namespace {

// Replaces the bytes of |msg| from |at| on with |bytes| (an even number, at an even
// offset) and brings an IPv4 request's checksum up to date for the changed 16-bit words
// alone (RFC 1624: HC' = ~(~HC + ~m + m')), whatever the size of the message.
void patchEchoRequest(std::span<std::uint8_t> msg, std::size_t at,
                      std::span<const std::uint8_t> bytes) {
  // With checksum 0xf7fc and a sequence number going from 2 to 3, the sum is 0x0803 + 0xfffd +
  // 0x0003 = 0x10803, which folds to 0x0804 and inverts to 0xf7fb, the same as a full
  // recomputation.
  std::uint32_t sum = static_cast<std::uint16_t>(~((msg[2] << 8) | msg[3]));
  for (size_t i = 0; i < bytes.size(); i += 2) {
    const auto old = static_cast<std::uint16_t>((msg[at + i] << 8) | msg[at + i + 1]);
    const auto cur = static_cast<std::uint16_t>((bytes[i] << 8) | bytes[i + 1]);
    sum += static_cast<std::uint16_t>(~old);
    sum += cur;
  }
  // The old words must be read before this copy overwrites them. Callers have checked that the
  // range lies within the message.
  std::copy(bytes.begin(), bytes.end(), msg.begin() + static_cast<std::ptrdiff_t>(at));
  if (msg[0] != kEchoRequestV4) return;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const auto updated = static_cast<std::uint16_t>(~sum);
  msg[2] = static_cast<std::uint8_t>(updated >> 8);
  msg[3] = static_cast<std::uint8_t>(updated);
}

}  // namespace

void restampEchoRequest(std::span<std::uint8_t> msg, platform::WallTime now) {
  // A message without room for header and send time, 16 bytes together, is left untouched.
  if (msg.size() < 8 + kSendTimeSize) return;
  patchEchoRequest(msg, 8, timeToBytes(now));
}

void setEchoSequence(std::span<std::uint8_t> msg, std::uint16_t seq) {
  if (msg.size() < 8) return;
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
  patchEchoRequest(msg, 6, bytes);
}

std::optional<EchoReply> parseEchoReply(std::span<const std::uint8_t> msg, int protocol) {
  if (msg.size() < 4) return std::nullopt;
  // 0xff marks an unknown protocol, since 0 is itself the IPv4 reply type.
  const std::uint8_t want = protocol == kProtocolICMP     ? kEchoReplyV4
                            : protocol == kProtocolICMPv6 ? kEchoReplyV6
                                                          : 0xff;
  if (want == 0xff || msg[0] != want) return std::nullopt;
  if (msg.size() < 8) return std::nullopt;  // an echo body has identifier and sequence
  EchoReply r;
  r.type = msg[0];
  r.code = msg[1];
  r.id = static_cast<std::uint16_t>((msg[4] << 8) | msg[5]);
  r.seq = static_cast<std::uint16_t>((msg[6] << 8) | msg[7]);
  // This is a view, valid only as long as the message's bytes. It is empty for an 8-byte message,
  // so its length needs checking before bytesToTime.
  r.data = msg.subspan(8);
  return r;
}

namespace {

// Length of the IPv4 header that |b| starts with, or 0 when it does not start with one.
size_t leadingIPv4Header(std::span<const std::uint8_t> b) {
  if (b.size() < kIPv4MinHeader) return 0;
  // The low nibble counts 4-byte words: 0x45 means 5 words, a 20-byte header.
  const size_t h = 4 * size_t{static_cast<std::uint8_t>(b[0] & 0x0f)};
  if ((b[0] >> 4) != 4 || h < kIPv4MinHeader || h > b.size()) return 0;
  return h;
}

}  // namespace

std::size_t removeIPv4Header(std::span<std::uint8_t> buf) {
  const size_t h = leadingIPv4Header(buf);
  // Source and destination can overlap, hence memmove. Only the first size - h bytes are message
  // afterwards, so the caller needs the returned h to shorten its length.
  if (h != 0) std::memmove(buf.data(), buf.data() + h, buf.size() - h);
  return h;
}

std::span<const std::uint8_t> ipv4Payload(std::span<const std::uint8_t> bytes) {
  return bytes.subspan(leadingIPv4Header(bytes));
}

Duration rttBetween(platform::WallTime now, platform::WallTime sent) {
  const std::int64_t a = now.time_since_epoch().count();
  const std::int64_t b = sent.time_since_epoch().count();
  std::int64_t d;
  if (__builtin_sub_overflow(a, b, &d)) {
    // Subtraction overflows only when the signs differ: a positive |b| means the true result lies
    // below the range, a negative one above it.
    d = b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return Duration(d);
}

}  // namespace echoround
