// The map's data, /map.json: the groups' layout (blocks, hosts, addresses, cells) and
// their current figures, as JSON.
#ifndef ECHOROUND_EXPORTER_MAP_JSON_H_
#define ECHOROUND_EXPORTER_MAP_JSON_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/state.h"

namespace echoround::exporter {

// A JSON string literal, quotes included; control bytes and '<' as \u00XX.
void appendJSONString(std::string& out, std::string_view text);

// The map's data. The layout is left out when |knownVersion| is the version of the
// current target sets, which the reply always carries; the figures are always there.
std::string mapJSON(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups,
                    std::string_view knownVersion);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_MAP_JSON_H_
