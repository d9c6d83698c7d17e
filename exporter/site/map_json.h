// The map's data, /map.json: the groups' layout (blocks, hosts, addresses, cells) and
// their current figures, as JSON; and one cell's history.
#ifndef ECHOROUND_EXPORTER_SITE_MAP_JSON_H_
#define ECHOROUND_EXPORTER_SITE_MAP_JSON_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/base/json.h"
#include "exporter/state/state.h"

namespace echoround::exporter {

// The map's data. The layout is left out when |knownVersion| is the version of the
// current target sets, which the reply always carries; the figures are always there.
std::string mapJSON(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups,
                    std::string_view knownVersion);

// The states of map cells, one character each in the map's data.
enum class MapCell : char {
  kFast = 'f',        // replied in the recent cycles, last round trip below 1 ms
  kOK = 'o',          // the same, 1-10 ms
  kSlow = 's',        // 10-100 ms
  kSlower = 'S',      // 100 ms and more
  kSomeLoss = 'l',    // replied in the last cycle, not in some recent ones
  kLostLast = 'L',    // no reply in the last cycle
  kDown = 'd',        // no reply of its own in any recent cycle
  kLate = 't',        // the last cycle brought only a reply not the target's own (late)
  kFailed = 'x',      // no cycle counted and the group's cycles fail
  kNoData = 'n',      // no cycle yet
  kUnresolved = 'u',  // a name without an address
};

// The state of a cell from its history (|entries|, oldest first, |n| of them), whether
// it has an address and whether its group's last cycle failed.
MapCell cellState(bool resolved, bool failing, const std::uint8_t* entries, std::size_t n);

// The map data of one cell: its figures and the entries of its history. False when the
// group has no cell of that number.
bool mapCellJSON(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups,
                 std::string_view group, std::string_view cell, std::string* out);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_SITE_MAP_JSON_H_
