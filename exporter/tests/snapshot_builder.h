// A small builder of GroupSnapshots as the exporter makes them, for the tests of what
// reads one: the text and protobuf bodies, the map's data, the pages.
#ifndef ECHOROUND_EXPORTER_TESTS_SNAPSHOT_BUILDER_H_
#define ECHOROUND_EXPORTER_TESTS_SNAPSHOT_BUILDER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "exporter/base/exposition.h"
#include "exporter/state/state.h"

namespace echoround::exporter {

class SnapshotBuilder {
 public:
  // A group named |name| with its stats, no labels, hosts or targets.
  explicit SnapshotBuilder(std::string name) : g_(std::make_shared<GroupSnapshot>()) {
    g_->name = std::move(name);
    g_->stats = std::make_shared<GroupStats>();
  }

  // The group's own labels: |extra|, and the series labels of the group with them.
  SnapshotBuilder& Labels(const std::vector<std::pair<std::string, std::string>>& own) {
    g_->extra = labelPairs(own);
    std::vector<std::pair<std::string, std::string>> all = {{"group", g_->name}};
    all.insert(all.end(), own.begin(), own.end());
    g_->labels = labelPairs(all);
    return *this;
  }
  SnapshotBuilder& Timing(Millis interval, Millis timeout) {
    g_->interval = interval;
    g_->timeout = timeout;
    return *this;
  }
  SnapshotBuilder& Version(std::uint64_t v) {
    g_->version = v;
    return *this;
  }
  SnapshotBuilder& Histograms(std::shared_ptr<const Buckets> b) {
    g_->buckets = std::move(b);
    return *this;
  }
  SnapshotBuilder& Block(exporter::Block b) {
    g_->blocks.push_back(std::move(b));
    return *this;
  }
  SnapshotBuilder& Host(HostInfo h) {
    g_->hosts.push_back(std::move(h));
    return *this;
  }
  // A target at |addr| (empty: a name without an address) of host |host|, at cell |pos|.
  SnapshotBuilder& Target(IPAddress addr, std::uint32_t host, std::uint32_t pos) {
    layout_->records.push_back(std::move(addr));
    layout_->host.push_back(host);
    layout_->pos.push_back(pos);
    return *this;
  }

  // The snapshot, its table with |tableBuckets| histogram buckets per target.
  std::shared_ptr<GroupSnapshot> Build(std::size_t tableBuckets) {
    g_->targets = std::make_shared<TargetTable>(layout_, tableBuckets);
    return g_;
  }

 private:
  std::shared_ptr<GroupSnapshot> g_;
  std::shared_ptr<TargetLayout> layout_ = std::make_shared<TargetLayout>();
};

// The table of a snapshot, to record cycles into as a prober does.
inline TargetTable& tableOf(const std::shared_ptr<GroupSnapshot>& g) {
  return *std::const_pointer_cast<TargetTable>(g->targets);
}

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_TESTS_SNAPSHOT_BUILDER_H_
