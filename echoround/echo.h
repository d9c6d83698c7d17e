// Echo data, echo request building, echo reply parsing and the Internet checksum.
// Pure functions on bytes: no I/O, no clock.
#ifndef ECHOROUND_ECHO_H_
#define ECHOROUND_ECHO_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "echoround/echoround.h"
#include "echoround/platform/clock.h"

namespace echoround {

inline constexpr std::size_t kSendTimeSize = 8;   // send time at the start of the echo data
inline constexpr std::uint8_t kFillerByte = 0x01;
inline constexpr int kProtocolICMP = 1;
inline constexpr int kProtocolICMPv6 = 58;
inline constexpr std::uint8_t kEchoRequestV4 = 8;
inline constexpr std::uint8_t kEchoReplyV4 = 0;
inline constexpr std::uint8_t kEchoRequestV6 = 128;
inline constexpr std::uint8_t kEchoReplyV6 = 129;
inline constexpr std::size_t kIPv4MinHeader = 20;
inline constexpr std::size_t kICMPHeaderSize = 4;  // type, code and checksum
// The largest ICMP message a raw socket can send: an IPv4 datagram holds at most 65535
// bytes, 20 of them header; an IPv6 payload at most 65535.
inline constexpr std::size_t kMaxMessageV4 = 65535 - 20;
inline constexpr std::size_t kMaxMessageV6 = 65535;

// The 8 send-time bytes of |t|: nanoseconds since the Unix epoch, signed, big-endian.
std::array<std::uint8_t, 8> timeToBytes(platform::WallTime t);
// The instant that the first 8 bytes of |b| stand for; |b| holds at least 8 bytes.
platform::WallTime bytesToTime(std::span<const std::uint8_t> b);
// |n| bytes of filler, each 0x01.
std::vector<std::uint8_t> byteSliceOfSize(std::size_t n);
// Echo data of |size| bytes (at least 8): the send time |now|, then filler.
std::vector<std::uint8_t> echoData(platform::WallTime now, std::size_t size);

// The Internet checksum of RFC 1071 over |b|, ready to be stored big-endian.
std::uint16_t internetChecksum(std::span<const std::uint8_t> b);

// Fails when an echo request of |type| with |dataSize| bytes of echo data would not fit
// in one datagram of its family; allocates nothing, so that it can come first.
Error checkEchoRequestSize(std::uint8_t type, std::size_t dataSize);

// An echo request: type 8 (IPv4, with its checksum filled in) or 128 (IPv6, checksum
// left 0 for the kernel), code 0, |id|, |seq| and |data|. Fails when the message would
// not fit in one datagram of its family.
Error buildEchoRequest(std::uint8_t type, std::uint16_t id, std::uint16_t seq,
                       std::span<const std::uint8_t> data, std::vector<std::uint8_t>* out);
// The same with the echo data that echoData(now, size) gives, written in place: |*out|
// keeps its room, so that a request built anew into the same vector allocates nothing.
Error buildEchoRequest(std::uint8_t type, std::uint16_t id, std::uint16_t seq,
                       platform::WallTime now, std::size_t size, std::vector<std::uint8_t>* out);

// Puts the send time |now| into an echo request built by buildEchoRequest and brings its
// checksum up to date (an IPv4 request carries one; an IPv6 request leaves it 0).
void restampEchoRequest(std::span<std::uint8_t> msg, platform::WallTime now);
// Puts the sequence number |seq| into such a request, with its checksum brought up to date.
void setEchoSequence(std::span<std::uint8_t> msg, std::uint16_t seq);

struct EchoReply {
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  std::uint16_t id = 0;
  std::uint16_t seq = 0;
  std::span<const std::uint8_t> data;  // points into the parsed message
};

// Parses |msg| as an ICMP (protocol 1) or ICMPv6 (protocol 58) message and gives it when
// it is an echo reply of that protocol: type 0 for ICMP, 129 for ICMPv6. The checksum is
// not verified and the code not examined.
std::optional<EchoReply> parseEchoReply(std::span<const std::uint8_t> msg, int protocol);

// Removes a leading IPv4 header from the bytes read in place: when they start with
// version 4 and a header length h with 20 <= h <= size, the bytes behind the header move
// to the front and the last h bytes keep what they held. Otherwise nothing moves. Gives
// the number of bytes removed (h, or 0).
std::size_t removeIPv4Header(std::span<std::uint8_t> buf);

// The ICMP message in an IPv4 packet's bytes. The read has removed the IPv4 header
// already, so this skips a header only when the bytes still start with one (version 4,
// 20 <= header length <= size); otherwise they are the message itself. An echo request
// (type 8) therefore stays an echo request and is never mistaken for a reply.
std::span<const std::uint8_t> ipv4Payload(std::span<const std::uint8_t> bytes);

// |now| - |sent| in nanoseconds, held at the int64 range instead of wrapping.
Duration rttBetween(platform::WallTime now, platform::WallTime sent);

}  // namespace echoround

#endif  // ECHOROUND_ECHO_H_
