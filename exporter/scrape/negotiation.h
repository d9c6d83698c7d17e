// Content negotiation: which format of the metrics an Accept header asks for, and
// whether an Accept-Encoding header admits gzip. Pure functions of the header texts.
#ifndef ECHOROUND_EXPORTER_SCRAPE_NEGOTIATION_H_
#define ECHOROUND_EXPORTER_SCRAPE_NEGOTIATION_H_

#include <string_view>

namespace echoround::exporter {

// Whether an Accept header prefers the protobuf format to the text format: the media
// range of highest quality that names one of the two decides (the first of equal
// quality); text when none does.
bool acceptsProtobuf(std::string_view accept);

// Whether an Accept-Encoding header value admits gzip (a "gzip" or "x-gzip" coding, or
// "*", with a q-value other than 0).
bool acceptsGzip(std::string_view acceptEncoding);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_SCRAPE_NEGOTIATION_H_
