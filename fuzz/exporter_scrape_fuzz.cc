// What a scraper's request decides and what the protobuf body carries over from the text
// one. The fuzz bytes up to the first line feed are an Accept header: the choice of
// format does not change when a range of quality 0 or an unknown type is added. The rest,
// cut at each 0 byte, are label values: labelPairs() and parseLabelPairs() give them
// back unchanged, whatever bytes they hold; and those that are UTF-8 (as a configuration
// must give them), set as a target's own labels, come back out of the protobuf body as
// the schema's own classes read it, with and without the label cache.
#include <google/protobuf/io/coded_stream.h>
#include <io/prometheus/client/metrics.pb.h>

#include <string>
#include <utility>
#include <vector>

#include "exporter/base/exposition.h"
#include "exporter/base/text.h"
#include "exporter/scrape/metrics_proto.h"
#include "exporter/scrape/negotiation.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace echoround::exporter;

// A group of one target whose host has |own| as its labels.
std::shared_ptr<const GroupSnapshot> oneTarget(const std::vector<std::pair<std::string, std::string>>& own) {
  auto g = std::make_shared<GroupSnapshot>();
  g->name = "g";
  g->labels = labelPairs({{"group", "g"}});
  g->buckets = std::make_shared<const Buckets>(std::vector<double>{0.001});
  g->stats = std::make_shared<GroupStats>();
  g->hosts.push_back(HostInfo{"192.0.2.1", false, 0, nullptr, "", labelPairs(own)});
  auto layout = std::make_shared<TargetLayout>();
  layout->records.push_back(echoround::IPAddress{{192, 0, 2, 1}, ""});
  layout->host.push_back(0);
  layout->pos.push_back(0);
  g->targets = std::make_shared<TargetTable>(layout, 2);
  g->pinged = 1;
  return g;
}

// The label pairs of the first requests series in a protobuf body.
std::vector<std::pair<std::string, std::string>> requestLabels(const std::string& body) {
  namespace pb = io::prometheus::client;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(body.data()),
                                            static_cast<int>(body.size()));
  while (in.CurrentPosition() < static_cast<int>(body.size())) {
    std::uint32_t size = 0;
    FUZZ_CHECK(in.ReadVarint32(&size));
    const auto limit = in.PushLimit(static_cast<int>(size));
    pb::MetricFamily f;
    FUZZ_CHECK(f.ParseFromCodedStream(&in) && in.ConsumedEntireMessage());
    in.PopLimit(limit);
    if (f.name() != "echoround_requests_total") continue;
    FUZZ_CHECK(f.metric_size() == 1);
    std::vector<std::pair<std::string, std::string>> out;
    for (const pb::LabelPair& l : f.metric(0).label()) out.emplace_back(l.name(), l.value());
    return out;
  }
  FUZZ_CHECK(false);
  return {};
}

std::string protoBody(const std::shared_ptr<const GroupSnapshot>& g, ProtoLabelCache* cache) {
  MetricsProtoBody body({g}, ProcessStatus{}, cache);
  std::string out;
  while (body.Next(out, 1 << 16)) {
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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

  std::vector<std::pair<std::string, std::string>> own;
  for (const auto& l : labels)
    if (validUTF8(l.second)) own.push_back(l);
  const auto g = oneTarget(own);
  ProtoLabelCache cache(1 << 20);
  const std::string body = protoBody(g, &cache);
  FUZZ_CHECK(protoBody(g, nullptr) == body);
  std::vector<std::pair<std::string, std::string>> want = {{"group", "g"}, {"host", "192.0.2.1"}, {"ip", "192.0.2.1"}};
  want.insert(want.end(), own.begin(), own.end());
  FUZZ_CHECK(requestLabels(body) == want);
  return 0;
}
