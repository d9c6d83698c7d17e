// The process_* figures read from /proc, and their families in the text format.
#include "exporter/scrape/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "exporter/base/bounded_file.h"
#include "exporter/base/exposition.h"

namespace echoround::exporter {
namespace {

constexpr std::size_t kMaxProcFile = 64 * 1024;

// The fields after the command name, which is in parentheses and may hold blanks and
// parentheses itself: field 3 (state) is the first of them.
std::vector<std::string_view> statFields(std::string_view stat) {
  std::vector<std::string_view> out;
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return out;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    std::size_t n = 0;
    while (n < rest.size() && rest[n] != ' ' && rest[n] != '\n') ++n;
    if (n > 0) out.push_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  return out;
}

bool number(std::string_view text, std::uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

double bootTime() {
  std::string text;
  if (!readBoundedFile("/proc/stat", 4 * kMaxProcFile, &text).empty()) return 0;
  const std::size_t at = text.find("\nbtime ");
  if (at == std::string::npos) return 0;
  return std::strtod(text.c_str() + at + 7, nullptr);
}

std::uint64_t openDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  std::uint64_t n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n > 0 ? n - 1 : 0;  // not the one of the listing itself
}

}  // namespace

std::optional<ProcessFigures> parseProcStat(std::string_view stat, double bootTimeSeconds,
                                            long ticksPerSecond, long pageSize) {
  // Fields counted from 1 as proc(5) does: utime 14, stime 15, starttime 22, vsize 23,
  // rss 24; the list here starts at field 3.
  const std::vector<std::string_view> f = statFields(stat);
  constexpr std::size_t kFirst = 3;
  if (f.size() < 24 - kFirst + 1 || ticksPerSecond <= 0 || pageSize <= 0) return std::nullopt;
  std::uint64_t utime, stime, start, vsize, rss;
  if (!number(f[14 - kFirst], &utime) || !number(f[15 - kFirst], &stime) ||
      !number(f[22 - kFirst], &start) || !number(f[23 - kFirst], &vsize) ||
      !number(f[24 - kFirst], &rss))
    return std::nullopt;
  ProcessFigures p;
  const auto ticks = static_cast<double>(ticksPerSecond);
  p.cpuSeconds = static_cast<double>(utime + stime) / ticks;
  p.startTimeSeconds = bootTimeSeconds + static_cast<double>(start) / ticks;
  p.virtualBytes = vsize;
  p.residentBytes = rss * static_cast<std::uint64_t>(pageSize);
  return p;
}

std::optional<ProcessFigures> readProcessFigures() {
  std::string stat;
  if (!readBoundedFile("/proc/self/stat", kMaxProcFile, &stat).empty()) return std::nullopt;
  std::optional<ProcessFigures> p =
      parseProcStat(stat, bootTime(), ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE));
  if (!p) return std::nullopt;
  p->openFds = openDescriptors();
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) p->maxFds = rl.rlim_cur;
  return p;
}

void appendProcessMetrics(std::string& out, const ProcessFigures& f) {
  forEachProcessFamily(f, [&out](const ProcessFamily& p, double v) {
    appendFamilyHeader(out, p.name, p.type, p.help);
    out.append(p.name).push_back(' ');
    appendSampleValue(out, v, p.integer);
    out.push_back('\n');
  });
}

}  // namespace echoround::exporter
