/*
 * Pins down the exact text and the write behaviour of the report functions. The first two tests
 * compare the duration and line formatters with tables of expected strings, given in nanoseconds.
 * The last two drive writeLine against real descriptors: a record-keeping socket pair shows how
 * output is split into writes, and descriptors that refuse data show the returned error numbers.
 */
#include "frontend/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/record_capture.h"

namespace echoround::frontend {
namespace {

constexpr std::int64_t kUs = 1000;
constexpr std::int64_t kMs = 1000 * kUs;
constexpr std::int64_t kSec = 1000 * kMs;
constexpr std::int64_t kMin = 60 * kSec;
constexpr std::int64_t kHour = 60 * kMin;

TEST(DurationText, PicksTheUnitAndDropsTrailingZeros) {
  // The two extremes are 2^63 - 1 and -2^63 ns, and they differ in the last digit (807 and 808).
  // The magnitude of the minimum does not fit in int64_t, so a formatter that simply negates its
  // input would overflow on it. From one minute on, the smaller units stay even when zero, as in
  // "1h0m0s".
  const struct {
    std::int64_t ns;
    const char* want;
  } kCases[] = {
      {0, "0s"},
      {1, "1ns"},
      {5, "5ns"},
      {999, "999ns"},
      {kUs, "1\xc2\xb5s"},  // The micro sign U+00B5, not the Greek mu U+03BC.
      {1500, "1.5\xc2\xb5s"},
      {1001, "1.001\xc2\xb5s"},
      {999999, "999.999\xc2\xb5s"},
      {kMs, "1ms"},
      {kMs + 1, "1.000001ms"},
      {12 * kMs + 500 * kUs, "12.5ms"},
      {999999999, "999.999999ms"},
      {kSec, "1s"},
      {kSec + 1, "1.000000001s"},
      {2 * kSec + 500 * kMs, "2.5s"},
      {59 * kSec, "59s"},
      {kMin, "1m0s"},
      {61 * kSec, "1m1s"},
      {kMin + 1, "1m0.000000001s"},
      {59 * kMin + 59 * kSec, "59m59s"},
      {kHour, "1h0m0s"},
      {90 * kMin, "1h30m0s"},
      {kHour + 1, "1h0m0.000000001s"},
      {100 * kHour, "100h0m0s"},
      {-1, "-1ns"},
      {-250 * kUs, "-250\xc2\xb5s"},
      {-(61 * kSec + 500 * kMs), "-1m1.5s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(durationText(c.ns), c.want);
  }
}

TEST(ReportLine, ShowsTheAddressTextAndTheDurationText) {
  // The second address is an IPv4-mapped IPv6 address of 16 bytes, which must print as a plain
  // dotted quad.
  const struct {
    IPAddress addr;
    std::int64_t rttNs;
    const char* want;
  } kCases[] = {
      {{{192, 0, 2, 1}, ""}, 12 * kMs + 500 * kUs, "IP Addr: 192.0.2.1 receive, RTT: 12.5ms"},
      {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, ""}, 37 * kUs,
       "IP Addr: 127.0.0.1 receive, RTT: 37\xc2\xb5s"},
      // A reply that carries another cycle's identifier is reported with 0.
      {{{192, 0, 2, 1}, ""}, 0, "IP Addr: 192.0.2.1 receive, RTT: 0s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(reportLine(c.addr, Duration(c.rttNs)), c.want);
  }
}

TEST(WriteLine, WritesEachLineWithItsLineFeedInOneWrite) {
  testutil::RecordCapture out;
  // Long enough to expose an implementation that cuts lines at a small fixed buffer.
  const std::string longLine(8192, 'x');
  writeLine(out.writeFd(), "List of addresses:");
  writeLine(out.writeFd(), "\t 192.0.2.1");
  writeLine(out.writeFd(), "");
  writeLine(out.writeFd(), longLine);
  writeLine(out.writeFd(), "finished");
  EXPECT_EQ(out.Drain(), (std::vector<std::string>{"List of addresses:\n", "\t 192.0.2.1\n", "\n",
                                                   longLine + "\n", "finished\n"}));
}

TEST(WriteLine, ReturnsTheErrorOfAFailedWrite) {
  testutil::RecordCapture ok;
  // Linux fails every write to /dev/full with ENOSPC, which stands in for a full disk.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  const int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ASSERT_GE(readOnly, 0);
  EXPECT_EQ(writeLine(ok.writeFd(), "finished"), 0);
  EXPECT_EQ(writeLine(full, "finished"), ENOSPC);
  EXPECT_EQ(writeLine(readOnly, "finished"), EBADF);
  close(full);
  close(readOnly);
}

}  // namespace
}  // namespace echoround::frontend
