// The map page, /map: HTML with its script and style inline, nothing from elsewhere. It
// fetches /map.json every few seconds.
#ifndef ECHOROUND_EXPORTER_MAP_PAGE_H_
#define ECHOROUND_EXPORTER_MAP_PAGE_H_

#include <string_view>

namespace echoround::exporter {

std::string_view mapPage();

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_MAP_PAGE_H_
