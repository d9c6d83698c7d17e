#include "exporter/scrape/negotiation.h"

#include <gtest/gtest.h>

namespace echoround::exporter {
namespace {

TEST(Accept, TheBestRangeOfTheTwoFormatsDecides) {
  const struct {
    const char* accept;
    bool protobuf;
  } kCases[] = {
      // What Prometheus 2.42 sends with native histograms on, and without.
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,"
       "text/plain;version=0.0.4;q=0.3,*/*;q=0.2",
       true},
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       false},
      {"", false},
      {"*/*", false},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited",
       true},
      {"Application/Vnd.Google.Protobuf;proto=\"io.prometheus.client.MetricFamily\";encoding=delimited", true},
      // Text first at equal quality, or better.
      {"text/plain;version=0.0.4,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited",
       false},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.4,"
       "text/plain;q=0.5",
       false},
      // Not the delimited messages, or not acceptable at all.
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text", false},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text", false},
      {"application/vnd.google.protobuf;encoding=delimited", false},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0", false},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=x", false},
      // A text version the exporter does not write does not count for text.
      {"text/plain;version=9;q=1,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited;q=0.1",
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(acceptsProtobuf(c.accept), c.protobuf);
  }
}

TEST(Gzip, AcceptEncoding) {
  const struct {
    const char* header;
    bool gzip;
  } kCases[] = {{"gzip", true},          {"GZIP", true},           {"deflate, gzip;q=0.5", true},
                {"gzip;q=0", false},     {"gzip; q=0.0", false},   {"identity", false},
                {"", false},             {"*", true},              {"x-gzip", true},
                {"gzipx", false},        {" br , gzip ", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(acceptsGzip(c.header), c.gzip);
  }
}

}  // namespace
}  // namespace echoround::exporter
