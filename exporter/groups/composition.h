// A group's composition: the map blocks, hosts and targets its configuration makes in
// the shard with the names' current lookup results, and what tells a change of it.
#ifndef ECHOROUND_EXPORTER_GROUPS_COMPOSITION_H_
#define ECHOROUND_EXPORTER_GROUPS_COMPOSITION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <echoround/echoround.h>

#include "exporter/config/config.h"
#include "exporter/config/targets.h"
#include "exporter/state/state.h"

namespace echoround::exporter {

// A name's lookup result, shared by every group that has the name.
struct NameResult {
  std::shared_ptr<NameState> state;
  std::shared_ptr<const IPAddress> addr;  // the address in use; kept when a later lookup fails
  std::vector<std::shared_ptr<const IPAddress>> all;  // every address, |addr| first
  std::string error;                      // while |addr| is null
};
using NameLookup = std::function<const NameResult*(const std::string&)>;

// The map blocks of one group and the targets that fill them, after the shard filter:
// one block per prefix (cells by offset), and one for the group's other hosts in rows
// of up to 256 cells (names with |names|' current results).
struct GroupComposition {
  std::vector<Block> blocks;
  std::vector<HostInfo> hosts;
  std::shared_ptr<const TargetLayout> layout;
};
// |lookup| gives a name's current result by its identity (null: none yet).
GroupComposition composeGroup(const GroupConfig& g, const Shard& shard, const NameLookup& lookup);

// The targets |config| makes in |shard|: prefix members (without the network and
// broadcast addresses left out), addresses, and one for each name (a name of a group
// with all_addresses may give more once resolved).
std::uint64_t countTargets(const Config& config, const Shard& shard);

// What decides a group's composition, in a text whose length goes with the number of
// hosts (not of targets): equal texts, equal compositions.
std::string compositionKey(const GroupConfig& g, const NameLookup& lookup);

// The addresses of a name as one text, to tell a change.
std::string addressesText(const std::vector<std::shared_ptr<const IPAddress>>& all);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_GROUPS_COMPOSITION_H_
