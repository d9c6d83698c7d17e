// What a scraper's request decides and what the protobuf body carries over from the text
// one. The fuzz bytes up to the first line feed are an Accept header: the choice of
// format does not change when a range of quality 0 or an unknown type is added. The rest,
// cut at each 0 byte, are label values: labelPairs() and parseLabelPairs() give them
// back unchanged, whatever bytes they hold.
#include <string>
#include <utility>
#include <vector>

#include "exporter/exposition.h"
#include "exporter/metrics_proto.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace echoround::exporter;
  std::string_view rest = echoround::fuzz::asText(data, size);
  const std::string accept(echoround::fuzz::takeUntil(&rest, '\n'));
  const bool protobuf = acceptsProtobuf(accept);
  FUZZ_CHECK(acceptsProtobuf(accept + ",application/vnd.google.protobuf;proto=io.prometheus."
                                      "client.MetricFamily;encoding=delimited;q=0") == protobuf);
  FUZZ_CHECK(acceptsProtobuf(accept + ",image/png") == protobuf);

  std::vector<std::pair<std::string, std::string>> labels;
  while (!rest.empty() && labels.size() < 8) {
    labels.emplace_back("l" + std::to_string(labels.size()),
                        std::string(echoround::fuzz::takeUntil(&rest, '\0')));
  }
  std::vector<std::pair<std::string, std::string>> back;
  FUZZ_CHECK(parseLabelPairs(labelPairs(labels), back));
  FUZZ_CHECK(back == labels);
  return 0;
}
