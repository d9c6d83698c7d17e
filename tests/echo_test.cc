#include <cerrno>
#include <limits>

#include <gtest/gtest.h>

#include "echoround/echo.h"
#include "echoround/echo_numbers.h"
#include "echoround/platform/sys_error.h"

namespace echoround {
namespace {

using platform::WallTime;
using std::chrono::nanoseconds;

// Counts from the clock's epoch; negative values are valid and lie before it.
WallTime at(std::int64_t ns) { return WallTime(nanoseconds(ns)); }

// Negative times travel as two's complement, so -1 is eight 0xff bytes and the lowest int64 is
// 0x80 followed by zeros. No value is reserved: both limits must survive the way there and back.
TEST(SendTime, BytesAreBigEndianNanosecondsAndRoundTrip) {
  const struct {
    std::int64_t ns;
    std::array<std::uint8_t, 8> bytes;
  } kCases[] = {
      {1000000000, {0, 0, 0, 0, 0x3b, 0x9a, 0xca, 0x00}},
      {-1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {std::numeric_limits<std::int64_t>::max(), {0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {std::numeric_limits<std::int64_t>::min(), {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {-1500000000123, {0xff, 0xff, 0xfe, 0xa2, 0xc1, 0x08, 0x67, 0x85}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(timeToBytes(at(c.ns)), c.bytes);
    EXPECT_EQ(bytesToTime(c.bytes).time_since_epoch().count(), c.ns);
  }
  // Bytes after the eighth are ignored.
  const std::vector<std::uint8_t> longer = {0, 0, 0, 0, 0x3b, 0x9a, 0xca, 0x00, 0xff, 0xee};
  EXPECT_EQ(bytesToTime(longer).time_since_epoch().count(), 1000000000);
}

TEST(EchoData, SendTimeThenFiller) {
  // Each byte of this time differs, so a wrong byte order would show.
  const auto now = at(0x0102030405060708);
  EXPECT_EQ(echoData(now, 8), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(echoData(now, 11), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 1, 1, 1}));
  // A size below 8 still carries the whole send time.
  EXPECT_EQ(echoData(now, 3).size(), 8u);
  EXPECT_EQ(byteSliceOfSize(0), std::vector<std::uint8_t>{});
  EXPECT_EQ(byteSliceOfSize(2), (std::vector<std::uint8_t>{1, 1}));
}

TEST(EchoRequest, IPv4CarriesItsChecksumAndIPv6LeavesItToTheKernel) {
  const std::vector<std::uint8_t> data = {0, 0, 0, 0, 0x3b, 0x9a, 0xca, 0x00};
  std::vector<std::uint8_t> msg;
  ASSERT_FALSE(buildEchoRequest(kEchoRequestV4, 0x1234, 0x0102, data, &msg));
  // Sum of the 16-bit words with the checksum zero: 0x0800 + 0x1234 + 0x0102 + 0x3b9a +
  // 0xca00 = 0x120d0, folded 0x20d1, complemented 0xdf2e.
  EXPECT_EQ(msg, (std::vector<std::uint8_t>{8, 0, 0xdf, 0x2e, 0x12, 0x34, 0x01, 0x02, 0, 0, 0, 0,
                                            0x3b, 0x9a, 0xca, 0x00}));
  EXPECT_EQ(internetChecksum(msg), 0);  // a message with its checksum sums to zero

  // The same vector is passed again: a build replaces its earlier content. Bytes 2 and 3 stay zero
  // because the ICMPv6 checksum also covers the IP addresses, which the message does not hold.
  ASSERT_FALSE(buildEchoRequest(kEchoRequestV6, 0x1234, 0x0102, data, &msg));
  EXPECT_EQ(msg, (std::vector<std::uint8_t>{128, 0, 0, 0, 0x12, 0x34, 0x01, 0x02, 0, 0, 0, 0,
                                            0x3b, 0x9a, 0xca, 0x00}));

  // An odd length pads the last byte with zero.
  EXPECT_EQ(internetChecksum(std::vector<std::uint8_t>{0x01}), 0xfeff);
}

TEST(EchoRequest, RestampingKeepsTheChecksumRight) {
  // A size of 9 makes a message of 17 bytes, so the checksum's padding of an odd last byte is
  // covered too.
  for (size_t size : {8u, 9u, 56u, 1472u}) {
    for (std::int64_t ns : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1766370000123456789},
                            std::numeric_limits<std::int64_t>::min()}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(ns));
      std::vector<std::uint8_t> msg;
      ASSERT_FALSE(buildEchoRequest(kEchoRequestV4, 0xabcd, 0x1234, echoData(at(12345), size), &msg));
      restampEchoRequest(msg, at(ns));
      // The send time starts behind the 8-byte echo header.
      EXPECT_EQ(bytesToTime(std::span(msg).subspan(8)).time_since_epoch().count(), ns);
      EXPECT_EQ(internetChecksum(msg), 0);
      std::vector<std::uint8_t> fresh;
      ASSERT_FALSE(buildEchoRequest(kEchoRequestV4, 0xabcd, 0x1234, echoData(at(ns), size), &fresh));
      // The sum alone is not enough: in ones' complement 0x0000 and 0xffff both count as zero, so
      // a message with either in its checksum field can sum to zero. Comparing with a fresh build
      // pins the exact bytes.
      EXPECT_EQ(msg, fresh);
      // The sequence number the same way.
      for (std::uint16_t seq : {std::uint16_t{0x0000}, std::uint16_t{0xffff}, std::uint16_t{0x8001}}) {
        // Each pass starts from the previous number. The step from 0x0000 to 0xffff changes the
        // sequence bytes but must leave the checksum as it is, since both are zero in ones'
        // complement.
        setEchoSequence(msg, seq);
        EXPECT_EQ(internetChecksum(msg), 0);
        ASSERT_FALSE(buildEchoRequest(kEchoRequestV4, 0xabcd, seq, echoData(at(ns), size), &fresh));
        EXPECT_EQ(msg, fresh);
      }

      // Neither update is told the protocol, yet on an ICMPv6 request both must leave the checksum
      // field zero.
      ASSERT_FALSE(buildEchoRequest(kEchoRequestV6, 0xabcd, 0x1234, echoData(at(12345), size), &msg));
      restampEchoRequest(msg, at(ns));
      setEchoSequence(msg, 0x4321);
      EXPECT_EQ(msg[6], 0x43);
      EXPECT_EQ(msg[2], 0);
      EXPECT_EQ(msg[3], 0);
    }
  }
}

// A request built in place into a vector that held a larger one has the same bytes as one
// built from echoData, for both families, at the sizes around the send time and up to the
// largest that fits; one too large for either family fails with the same error.
TEST(EchoRequest, BuiltInPlaceEqualsBuiltFromItsData) {
  const std::int64_t ns = 1766370000123456789;
  for (std::uint8_t type : {kEchoRequestV4, kEchoRequestV6}) {
    std::vector<std::uint8_t> reused(70000, 0xee);
    for (std::size_t size : {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{9},
                             std::size_t{56}, std::size_t{1472}, kMaxMessageV4 - 8}) {
      SCOPED_TRACE(std::to_string(type) + ", " + std::to_string(size) + " bytes");
      std::vector<std::uint8_t> fresh;
      ASSERT_FALSE(buildEchoRequest(type, 0xabcd, 0x1234, echoData(at(ns), size), &fresh));
      ASSERT_FALSE(buildEchoRequest(type, 0xabcd, 0x1234, at(ns), size, &reused));
      EXPECT_EQ(reused, fresh);
    }
    const Error fromData =
        buildEchoRequest(type, 1, 1, echoData(at(ns), kMaxMessageV6 - 7), &reused);
    const Error inPlace = buildEchoRequest(type, 1, 1, at(ns), kMaxMessageV6 - 7, &reused);
    EXPECT_EQ(static_cast<bool>(inPlace), static_cast<bool>(fromData));
    EXPECT_EQ(inPlace.Text(), fromData.Text());
  }
}

// The reference vectors of SipHash-2-4: key 00 01 .. 0f, message 00 01 .. (n-1).
TEST(SipHash, GivesTheReferenceValues) {
  // The key bytes are read as two little-endian words: 00 to 07 give 0x0706050403020100.
  const internal::CycleSecret key = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  const struct {
    std::size_t len;
    // SipHash takes 8-byte words and closes with one holding the leftover bytes and the length.
    // Seven bytes fit in that closing word; eight fill a word of their own and leave only the
    // length.
    std::uint64_t want;
  } kCases[] = {{0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL},
                {7, 0xab0200f58b01d137ULL}, {8, 0x93f5f5799a932462ULL},
                {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL}};
  std::vector<std::uint8_t> msg;
  for (const auto& c : kCases) {
    msg.resize(c.len);
    for (std::size_t i = 0; i < c.len; ++i) msg[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(internal::sipHash24(key, msg), c.want) << c.len << " bytes";
  }
}

TEST(EchoRequest, RefusesAMessageThatDoesNotFitOneDatagram) {
  std::vector<std::uint8_t> msg;
  // With the 8-byte echo header this is exactly the limit: 65507 + 8 = 65515. One more byte gives
  // the 65516 of the error text.
  std::vector<std::uint8_t> fits(kMaxMessageV4 - 8, 1);
  EXPECT_FALSE(buildEchoRequest(kEchoRequestV4, 1, 1, fits, &msg));
  fits.push_back(1);
  Error err = buildEchoRequest(kEchoRequestV4, 1, 1, fits, &msg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "encode echo request: message of 65516 bytes exceeds the 65515 bytes of one datagram");
  // The same data passes for IPv6, whose payload length does not count the fixed header.
  EXPECT_FALSE(buildEchoRequest(kEchoRequestV6, 1, 1, fits, &msg));
}

// Protocol 1 is ICMP, with reply type 0, and 58 is ICMPv6, with reply type 129. A message needs
// the full 8-byte header; its code is handed on and its checksum is not judged.
TEST(ParseEchoReply, AcceptsOnlyTheEchoReplyOfItsProtocol) {
  const struct {
    const char* why;
    int protocol;
    std::vector<std::uint8_t> msg;
    bool ok;
  } kCases[] = {
      {"ICMP echo reply", 1, {0, 0, 0, 0, 0x12, 0x34, 0, 7, 9}, true},
      {"ICMPv6 echo reply", 58, {129, 0, 0, 0, 0x12, 0x34, 0, 7, 9}, true},
      {"nonzero code and any checksum", 1, {0, 5, 0xde, 0xad, 0x12, 0x34, 0, 7, 9}, true},
      {"fewer than 4 bytes", 1, {0, 0, 0}, false},
      {"echo body without sequence", 1, {0, 0, 0, 0, 0x12, 0x34, 0}, false},
      {"echo request", 1, {8, 0, 0, 0, 0x12, 0x34, 0, 7}, false},
      {"ICMPv6 request", 58, {128, 0, 0, 0, 0x12, 0x34, 0, 7}, false},
      {"ICMPv6 reply type read as ICMP", 1, {129, 0, 0, 0, 0x12, 0x34, 0, 7}, false},
      {"ICMP reply type read as ICMPv6", 58, {0, 0, 0, 0, 0x12, 0x34, 0, 7}, false},
      {"destination unreachable", 1, {3, 1, 0, 0, 0, 0, 0, 0}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    auto r = parseEchoReply(c.msg, c.protocol);
    // Stops the test on a mismatch, so the fields below are read only from a parsed reply.
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->id, 0x1234);
    EXPECT_EQ(r->seq, 7);
    EXPECT_EQ(r->code, c.msg[1]);
    ASSERT_EQ(r->data.size(), 1u);
    EXPECT_EQ(r->data[0], 9);
  }
}

TEST(IPv4Header, ReadRemovesAHeaderAndPayloadSkipsOnlyARealOne) {
  // A datagram as the raw socket hands it over: 20-byte header, then an echo reply.
  std::vector<std::uint8_t> buf(64, 0);
  // Version 4 and a header of 5 words, 5 * 4 = 20 bytes.
  buf[0] = 0x45;
  buf[9] = 1;
  // Each of these bytes holds its own index, so after the move the value tells where it came from.
  for (size_t i = 20; i < 28; ++i) buf[i] = static_cast<std::uint8_t>(i);
  buf[63] = 0xee;
  // The remaining 64 - 20 = 44 bytes move to the front, which puts the last one, 0xee, at index
  // 43. The buffer keeps its size.
  removeIPv4Header(buf);
  EXPECT_EQ(buf[0], 20);
  EXPECT_EQ(buf[7], 27);
  // The bytes behind the moved part keep what they held.
  EXPECT_EQ(buf[43], 0xee);
  EXPECT_EQ(buf[63], 0xee);

  // |size| bytes: |first|, then zeros.
  const auto startingWith = [](std::uint8_t first, size_t size) {
    std::vector<std::uint8_t> b(size, 0);
    b[0] = first;
    return b;
  };
  const struct {
    const char* why;
    std::vector<std::uint8_t> bytes;
    // Bytes expected to be dropped from the front. The low half of the first byte counts 4-byte
    // words: 0x46 gives 24, while 0x4f gives 60, more than the 30 bytes there, and 0x44 gives 16,
    // less than the smallest header, so those two drop nothing.
    size_t skip;
  } kCases[] = {
      {"echo reply (type 0) is the message itself", {0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"echo request (type 8) stays itself", startingWith(8, 512), 0},
      {"a second IPv4 header is skipped", {0x45, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 20},
      {"header with options", std::vector<std::uint8_t>(64, 0x46), 24},
      {"header length beyond the buffer", std::vector<std::uint8_t>(30, 0x4f), 0},
      {"version 4 but header length below 20", std::vector<std::uint8_t>(64, 0x44), 0},
      {"version 6", std::vector<std::uint8_t>(64, 0x65), 0},
      {"shorter than a header", {0x45, 0, 0}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ipv4Payload(c.bytes).size(), c.bytes.size() - c.skip);
  }
}

// The receive time comes first, and a clock set back gives a negative result.
TEST(RoundTripTime, IsTheDifferenceHeldAtTheInt64Range) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(rttBetween(at(1500), at(1000)).count(), 500);
  EXPECT_EQ(rttBetween(at(1000), at(1500)).count(), -500);
  // The true difference is one above the int64 maximum; plain subtraction would overflow, which is
  // undefined for signed integers.
  EXPECT_EQ(rttBetween(at(kMax), at(-1)).count(), kMax);
  EXPECT_EQ(rttBetween(at(kMax), at(kMin)).count(), kMax);
  EXPECT_EQ(rttBetween(at(kMin), at(1)).count(), kMin);
  // -2 minus the maximum is one below the int64 minimum, so the result stops there.
  EXPECT_EQ(rttBetween(at(-2), at(kMax)).count(), kMin);
}

TEST(ErrnoText, IsTheMessageInLowerCaseOrTheNumber) {
  EXPECT_EQ(platform::errnoText(EPERM), "operation not permitted");
  EXPECT_EQ(platform::errnoText(ENOBUFS), "no buffer space available");
  EXPECT_EQ(platform::errnoText(EBADF), "bad file descriptor");
  // A number without a known message, negative ones included, is still named in the text.
  EXPECT_EQ(platform::errnoText(9999), "errno 9999");
  EXPECT_EQ(platform::errnoText(-3), "errno -3");
  EXPECT_EQ(platform::sysError("socket", EPERM).Text(), "socket: operation not permitted");
}

}  // namespace
}  // namespace echoround
