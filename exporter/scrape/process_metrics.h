// The exporter's own cost, in the process_* family that the Prometheus client libraries
// export: CPU time, resident and virtual memory, descriptors and the start time.
#ifndef ECHOROUND_EXPORTER_SCRAPE_PROCESS_METRICS_H_
#define ECHOROUND_EXPORTER_SCRAPE_PROCESS_METRICS_H_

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

// Process-wide figures that go with every scrape; the main thread's, handed to scrapes
// by copy.
struct ProcessStatus {
  bool lastReloadOk = true;
  double lastReloadSuccessSeconds = 0;  // Unix time of the last good (re)load
  std::optional<ProcessFigures> process;  // the process_* family; none: left out
};

// The figures of a /proc/PID/stat line and /proc/stat's boot time, with the clock tick
// and page size given. Null when the line cannot be read.
std::optional<ProcessFigures> parseProcStat(std::string_view stat, double bootTimeSeconds,
                                            long ticksPerSecond, long pageSize);

// This process's figures from /proc; null where /proc cannot be read.
std::optional<ProcessFigures> readProcessFigures();

// One of the six families.
struct ProcessFamily {
  const char* name;
  const char* type;  // "counter" or "gauge"
  const char* help;
  bool integer;      // written as a whole number
};
// Calls |fn| with each family and its value, in name order.
template <typename Fn>
void forEachProcessFamily(const ProcessFigures& f, Fn fn);

// The six families with their values, in the text format.
void appendProcessMetrics(std::string& out, const ProcessFigures& f);

template <typename Fn>
void forEachProcessFamily(const ProcessFigures& f, Fn fn) {
  fn(ProcessFamily{"process_cpu_seconds_total", "counter",
                   "User and system CPU time the process has used, in seconds.", false},
     f.cpuSeconds);
  fn(ProcessFamily{"process_max_fds", "gauge", "The process's limit of open file descriptors.", true},
     static_cast<double>(f.maxFds));
  fn(ProcessFamily{"process_open_fds", "gauge", "File descriptors the process has open.", true},
     static_cast<double>(f.openFds));
  fn(ProcessFamily{"process_resident_memory_bytes", "gauge",
                   "Resident memory of the process in bytes.", true},
     static_cast<double>(f.residentBytes));
  fn(ProcessFamily{"process_start_time_seconds", "gauge",
                   "Start time of the process, in seconds since the Unix epoch.", false},
     f.startTimeSeconds);
  fn(ProcessFamily{"process_virtual_memory_bytes", "gauge",
                   "Virtual memory of the process in bytes.", true},
     static_cast<double>(f.virtualBytes));
}

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_SCRAPE_PROCESS_METRICS_H_
