#include "exporter/http/gzip.h"

#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

namespace echoround::exporter {
namespace {

std::string gunzip(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  std::string out(in.size() * 50 + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  EXPECT_EQ(rc, Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(Gzip, StreamInPiecesInflatesToTheText) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "echoround_requests_total{ip=\"10.0." + std::to_string(i) + "\"} 1\n";
  GzipStream z;
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += 7777) z.Write(std::string_view(text).substr(at, 7777), out);
  z.Finish(out);
  EXPECT_LT(out.size(), text.size() / 5);
  EXPECT_EQ(gunzip(out), text);
  EXPECT_EQ(gunzip(gzipText("")), "");
}

}  // namespace
}  // namespace echoround::exporter
