// The addresses and prefixes of --probe.allow, which /probe may probe besides the
// configured groups' targets: the flag's reader and the test of an address against one.
#ifndef ECHOROUND_EXPORTER_CONFIG_PROBE_ALLOW_H_
#define ECHOROUND_EXPORTER_CONFIG_PROBE_ALLOW_H_

#include <optional>
#include <string>
#include <vector>

#include <echoround/echoround.h>

#include "exporter/config/targets.h"

namespace echoround::exporter {

// Parses --probe.allow: prefixes or addresses separated by commas ("192.0.2.0/24,::1").
std::optional<std::vector<HostSpec>> parseProbeAllow(const std::string& text, std::string* err);

// Whether |addr| lies in |spec| (an address or a prefix).
bool covers(const HostSpec& spec, const IPAddress& addr);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_CONFIG_PROBE_ALLOW_H_
