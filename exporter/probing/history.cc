// The ring of recent probes.
#include "exporter/probing/history.h"

#include "exporter/base/text.h"

namespace echoround::exporter {

std::string cutText(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  std::size_t n = bytes;
  // Not within a UTF-8 sequence: back to its first byte.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

void ProbeHistory::Add(std::string_view target, std::string_view group, bool success, double seconds,
                       std::string_view log) {
  if (limit_ == 0) return;
  HistoryEntry e;
  e.at = std::chrono::system_clock::now();
  // Kept with their control bytes escaped: a client chose them, and the page and the
  // plain-text log reply show them again.
  e.target = controlEscaped(cutText(target, kMaxHistoryTextBytes));
  e.group = controlEscaped(cutText(group, kMaxHistoryTextBytes));
  e.success = success;
  e.seconds = seconds;
  if (log.size() <= kMaxHistoryLogBytes) {
    e.log = std::string(log);
  } else {
    static constexpr std::string_view kCut = "(the rest of the log is left out)\n";
    e.log = cutText(log, kMaxHistoryLogBytes - kCut.size());
    const std::size_t eol = e.log.rfind('\n');
    e.log.resize(eol == std::string::npos ? 0 : eol + 1);  // whole lines only
    e.log.append(kCut);
  }
  MutexLock lock(&mu_);
  e.id = next_++;
  if (entries_.size() == limit_) entries_.pop_front();
  entries_.push_back(std::move(e));
}

std::vector<HistoryEntry> ProbeHistory::Recent() const {
  std::vector<HistoryEntry> out;
  MutexLock lock(&mu_);
  out.reserve(entries_.size());
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    HistoryEntry e;
    e.id = it->id;
    e.at = it->at;
    e.target = it->target;
    e.group = it->group;
    e.success = it->success;
    e.seconds = it->seconds;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<HistoryEntry> ProbeHistory::Find(std::uint64_t id) const {
  MutexLock lock(&mu_);
  if (entries_.empty() || id < entries_.front().id || id > entries_.back().id) return std::nullopt;
  return entries_[static_cast<std::size_t>(id - entries_.front().id)];
}

}  // namespace echoround::exporter
