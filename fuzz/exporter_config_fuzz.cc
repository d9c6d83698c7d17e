// The exporter's readers of its configuration: the YAML file, a file_sd file, one target
// text, a shard. The first line of the fuzz bytes, less a leading "#" and blanks (so that
// it is a YAML comment), is read as a target and as a shard, the whole input as a
// configuration file and as a file_sd file. A configuration is either refused with a "FILE:LINE:COLUMN:"
// message or holds only settings the probers can run with; a target is one address, a
// prefix no larger than the expansion limit, or a name, and reads back the same.
#include <cctype>
#include <set>
#include <string>

#include "exporter/base/text.h"
#include "exporter/config/config.h"
#include "exporter/config/targets.h"
#include "fuzz/fuzz_check.h"

namespace {

using echoround::exporter::HostKind;
using echoround::exporter::HostSpec;

// "f.yml:LINE:COLUMN: " with both numbers from 1 on.
bool placed(const std::string& err) {
  const std::string file = "f.yml:";
  if (err.compare(0, file.size(), file) != 0) return false;
  std::size_t at = file.size();
  for (int part = 0; part < 2; ++part) {
    const std::size_t start = at;
    while (at < err.size() && std::isdigit(static_cast<unsigned char>(err[at]))) ++at;
    if (at == start || err[start] == '0' || at >= err.size() || err[at] != ':') return false;
    ++at;
  }
  return at < err.size() && err[at] == ' ';
}

void checkHost(const HostSpec& h) {
  FUZZ_CHECK(!h.text.empty());
  switch (h.kind) {
    case HostKind::kAddress:
      FUZZ_CHECK(h.count == 1);
      FUZZ_CHECK(h.base.ip.size() == 4 || h.base.ip.size() == 16);
      break;
    case HostKind::kPrefix: {
      const int bits = h.base.ip.size() == 4 ? 32 : 128;
      FUZZ_CHECK(h.base.ip.size() == 4 || h.base.ip.size() == 16);
      FUZZ_CHECK(h.prefixLen >= 0 && h.prefixLen <= bits);
      FUZZ_CHECK(bits - h.prefixLen < 64);
      FUZZ_CHECK(h.count == std::uint64_t{1} << (bits - h.prefixLen));
      FUZZ_CHECK(h.count <= echoround::exporter::kMaxPrefixAddresses);
      FUZZ_CHECK(echoround::exporter::prefixMember(h, 0).ip == h.base.ip);
      FUZZ_CHECK(echoround::exporter::prefixMember(h, h.count - 1).ip.size() == h.base.ip.size());
      break;
    }
    case HostKind::kName:
      FUZZ_CHECK(h.count == 1);
      FUZZ_CHECK(h.text.size() <= 254);
      break;
  }
  // The configured text reads back as the same target.
  std::string err;
  const std::optional<HostSpec> again = echoround::exporter::parseHost(h.text, &err);
  FUZZ_CHECK(again && again->kind == h.kind && again->count == h.count &&
             again->base.ip == h.base.ip && again->base.zone == h.base.zone);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = echoround::fuzz::asText(data, size);
  std::string_view rest = text;
  std::string_view first = echoround::fuzz::takeUntil(&rest, '\n');
  if (!first.empty() && first.front() == '#') {
    first.remove_prefix(1);
    while (!first.empty() && first.front() == ' ') first.remove_prefix(1);
  }

  std::string err;
  if (const std::optional<HostSpec> h = echoround::exporter::parseHost(first, &err)) {
    FUZZ_CHECK(h->text == first);
    checkHost(*h);
  } else {
    FUZZ_CHECK(!err.empty());
  }

  err.clear();
  if (const auto shard = echoround::exporter::parseShard(first, &err)) {
    FUZZ_CHECK(shard->k >= 1 && shard->k <= shard->n);
  } else {
    FUZZ_CHECK(!err.empty());
  }

  // The same bytes as a file_sd file: refused with its place, or hosts that read back,
  // with labels that are sorted, unique and UTF-8.
  err.clear();
  if (const auto sd = echoround::exporter::parseFileSD(text, "f.yml", &err)) {
    for (const HostSpec& h : *sd) {
      checkHost(h);
      for (std::size_t i = 0; i < h.labels.size(); ++i) {
        FUZZ_CHECK(echoround::exporter::validUTF8(h.labels[i].second));
        if (i > 0) FUZZ_CHECK(h.labels[i - 1].first < h.labels[i].first);
      }
    }
  } else {
    FUZZ_CHECK(placed(err));
  }

  err.clear();
  const std::optional<echoround::exporter::Config> c =
      echoround::exporter::parseConfig(text, "f.yml", &err);
  if (!c) {
    FUZZ_CHECK(placed(err));
    return 0;
  }
  FUZZ_CHECK(c->resolveInterval >= echoround::exporter::kMinResolveInterval);
  FUZZ_CHECK(!c->buckets.empty());
  for (std::size_t i = 0; i < c->buckets.size(); ++i) {
    FUZZ_CHECK(c->buckets[i] > 0);
    if (i > 0) FUZZ_CHECK(c->buckets[i] > c->buckets[i - 1]);
  }
  std::set<std::string> names;
  for (const auto& g : c->groups) {
    FUZZ_CHECK(!g.name.empty() && names.insert(g.name).second);
    FUZZ_CHECK(g.interval >= echoround::exporter::kMinInterval);
    FUZZ_CHECK(g.timeout.count() > 0 && g.timeout < g.interval);
    FUZZ_CHECK(echoround::exporter::parseDuration(echoround::exporter::durationText(g.interval)) ==
               g.interval);
    FUZZ_CHECK(g.packetSize >= echoround::exporter::kMinPacketSize &&
               g.packetSize <= echoround::exporter::kMaxPacketSize);
    FUZZ_CHECK(g.ttl >= 0 && g.ttl <= 255);
    FUZZ_CHECK(g.trafficClass >= -1 && g.trafficClass <= 255);
    FUZZ_CHECK(echoround::exporter::validUTF8(g.name));
    for (std::size_t i = 0; i < g.labels.size(); ++i) {
      FUZZ_CHECK(echoround::exporter::validUTF8(g.labels[i].second));
      if (i > 0) FUZZ_CHECK(g.labels[i - 1].first < g.labels[i].first);
    }
    std::set<std::string> hosts;
    for (const HostSpec& h : g.hosts) {
      FUZZ_CHECK(hosts.insert(h.text).second);
      checkHost(h);
    }
  }
  return 0;
}
