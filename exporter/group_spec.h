// What the exporter asks a group's Prober to ping: the group's settings and, one entry
// per map cell, its targets with their addresses as resolved when the spec was composed.
// Immutable once made; handed to the Prober by shared pointer.
#ifndef ECHOROUND_EXPORTER_GROUP_SPEC_H_
#define ECHOROUND_EXPORTER_GROUP_SPEC_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <echoround/echoround.h>

#include "exporter/config.h"
#include "exporter/state.h"

namespace echoround::exporter {

// What the exporter asks a group to ping: one entry per cell.
struct TargetSpec {
  std::string host;                        // as configured
  std::shared_ptr<const IPAddress> addr;   // null: a name not (yet) resolved
  std::shared_ptr<NameState> name;         // names only
  std::string error;                       // why |addr| is null ("" while pending)
  std::uint32_t block = 0;
  std::uint32_t pos = 0;                   // cell within the block
  // The group's labels with the host's own (HostSpec::labels) as label pairs; null when
  // the host has none and the group's alone apply.
  std::shared_ptr<const std::string> labels;
};

struct GroupSpec {
  GroupConfig settings;  // hosts are not used here; |targets| holds them expanded
  std::vector<TargetSpec> targets;
  std::vector<Block> blocks;
  std::shared_ptr<const Buckets> buckets;
};

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_GROUP_SPEC_H_
