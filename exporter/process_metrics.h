// The exporter's own cost, in the process_* family that the Prometheus client libraries
// export: CPU time, resident and virtual memory, descriptors and the start time.
#ifndef ECHOROUND_EXPORTER_PROCESS_METRICS_H_
#define ECHOROUND_EXPORTER_PROCESS_METRICS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace echoround::exporter {

struct ProcessFigures {
  double cpuSeconds = 0;           // user and system
  std::uint64_t residentBytes = 0;
  std::uint64_t virtualBytes = 0;
  std::uint64_t openFds = 0;
  std::uint64_t maxFds = 0;        // the soft limit
  double startTimeSeconds = 0;     // Unix time
};

// The figures of a /proc/PID/stat line and /proc/stat's boot time, with the clock tick
// and page size given. Null when the line cannot be read.
std::optional<ProcessFigures> parseProcStat(std::string_view stat, double bootTimeSeconds,
                                            long ticksPerSecond, long pageSize);

// This process's figures from /proc; null where /proc cannot be read.
std::optional<ProcessFigures> readProcessFigures();

// The six families with their values, in the text format.
void appendProcessMetrics(std::string& out, const ProcessFigures& f);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_PROCESS_METRICS_H_
