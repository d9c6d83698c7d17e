// The Exporter's name-lookup thread: it starts the names that are due, many at once,
// each with a deadline, and records each outcome as it comes, handing the groups that
// use the name their new targets.
#include "exporter/groups/exporter.h"

#include <algorithm>

#include "exporter/base/logfmt.h"

namespace echoround::exporter {
namespace {

bool groupUsesName(const GroupConfig& g, const std::string& identity) {
  return std::any_of(g.hosts.begin(), g.hosts.end(), [&](const HostSpec& h) {
    return h.kind == HostKind::kName && nameIdentity(h.text) == identity;
  });
}

}  // namespace

void Exporter::publishGroupsUsing(const std::string& identity) {
  if (std::none_of(config_.groups.begin(), config_.groups.end(),
                   [&](const GroupConfig& g) { return groupUsesName(g, identity); }))
    return;
  // Only the groups whose composition changed get a new table. The probe settings are
  // config_'s, as at the last Apply(): every prober stays, none is to be stopped here
  // (which would join its thread with mu_ held).
  std::vector<std::unique_ptr<Prober>> removed;
  applyLocked(&removed);
}

void Exporter::lookupLoop() {
  std::map<std::uint64_t, LookupJob> running;  // by the names' entry ids
  std::vector<LookupJob> jobs;
  for (;;) {
    Clock::time_point wakeAt = Clock::time_point::max();
    jobs.clear();
    if (!takeDueLookups(kMaxLookups - running.size(), &jobs, &wakeAt)) break;
    for (LookupJob& job : jobs) {
      resolver_.Start(job.id, job.text, lookupDeadline_);
      running.emplace(job.id, std::move(job));
    }
    // Until a lookup ends (at its deadline at the latest), the next name is due, or the
    // names change.
    for (Resolver::Done& done : resolver_.Wait(wakeAt)) {
      auto it = running.find(done.id);
      if (it == running.end()) continue;
      finishLookup(it->second, done.result);
      running.erase(it);
    }
  }
}

bool Exporter::takeDueLookups(std::size_t room, std::vector<LookupJob>* jobs, Clock::time_point* wakeAt) {
  MutexLock lock(&mu_);
  if (stopping_) return false;
  const Clock::time_point now = Clock::now();
  std::vector<std::map<std::string, NameEntry>::iterator> due;
  for (auto it = names_.begin(); it != names_.end(); ++it) {
    const NameEntry& e = it->second;
    if (e.inFlight) continue;
    if (e.due > now) {
      *wakeAt = std::min(*wakeAt, e.due);
      continue;
    }
    due.push_back(it);
  }
  // A name that never resolved, due again, does not hold back one just configured.
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
    return a->second.looked != b->second.looked ? !a->second.looked : a->second.due < b->second.due;
  });
  // The others start as lookups end.
  if (due.size() > room) due.resize(room);
  for (const auto& it : due) {
    it->second.inFlight = true;
    jobs->push_back({it->second.id, it->first, it->second.text});
  }
  return true;
}

void Exporter::finishLookup(const LookupJob& job, const Resolved& r) {
  enum class Log { kNone, kResolved, kFailed } log = Log::kNone;
  std::string newAddr;
  std::string keeping;
  {
    MutexLock lock(&mu_);
    auto it = names_.find(job.identity);
    // Dropped by a reload meanwhile (and perhaps added again).
    if (it == names_.end() || it->second.id != job.id || stopping_) return;
    NameEntry& e = it->second;
    e.inFlight = false;
    const bool first = !e.looked;
    e.looked = true;
    const std::string oldAddr = e.result.addr ? e.result.addr->String() : "";
    bool publish = false;
    if (r.addr) {
      newAddr = r.addr->String();
      publish = addressesText(r.all) != addressesText(e.result.all) || !e.result.error.empty();
      e.result.addr = r.addr;
      e.result.all = r.all;
      e.result.error.clear();
      const std::string lastError = e.result.state->exchangeError("");
      e.due = Clock::now() + config_.resolveInterval;
      if (publish || first || !lastError.empty()) log = Log::kResolved;
    } else {
      e.result.state->failures.fetch_add(1, std::memory_order_relaxed);
      const std::string lastError = e.result.state->exchangeError(r.error);
      // Without an address yet, the map shows why; with one, the target keeps it.
      if (!e.result.addr) {
        publish = e.result.error != r.error;
        e.result.error = r.error;
      }
      e.due = Clock::now() + (r.timedOut ? config_.resolveInterval : std::min(config_.resolveInterval, kResolveRetry));
      if (lastError != r.error) log = Log::kFailed;
      keeping = oldAddr.empty() ? "none" : oldAddr;
    }
    if (publish) publishGroupsUsing(job.identity);
  }
  switch (log) {
    case Log::kResolved:
      logMessage(LogLevel::kInfo, "name resolved", {{"host", job.text}, {"ip", newAddr}});
      break;
    case Log::kFailed:
      logMessage(LogLevel::kWarn, "name lookup failed; trying again",
                 {{"host", job.text}, {"err", r.error}, {"keeping", keeping}});
      break;
    case Log::kNone:
      break;
  }
}

}  // namespace echoround::exporter
