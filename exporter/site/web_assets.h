// The files of the exporter's web pages (exporter/site/web/), built into the program so that
// it serves them without reading anything at run time.
#ifndef ECHOROUND_EXPORTER_SITE_WEB_ASSETS_H_
#define ECHOROUND_EXPORTER_SITE_WEB_ASSETS_H_

#include <string_view>

namespace echoround::exporter {

// The bytes of the file |name| of exporter/site/web/ ("map.html"); empty for an unknown name.
std::string_view webAsset(std::string_view name);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_SITE_WEB_ASSETS_H_
