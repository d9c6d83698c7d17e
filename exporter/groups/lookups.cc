// The Exporter's name-lookup threads: each takes the name due first that no other
// thread has, looks it up and records the result, handing the groups that use the name
// their new targets.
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
  LookupJob job;
  while (nextLookup(&job)) finishLookup(job, resolveName(job.text));
  {
    MutexLock lock(&mu_);
    --lookupsRunning_;
  }
  lookupEnded_.SignalAll();
}

bool Exporter::nextLookup(LookupJob* job) {
  MutexLock lock(&mu_);
  while (!stopping_) {
    // The name due first that no other thread is looking up: a name that takes long
    // does not hold back those due after it.
    auto first = names_.end();
    for (auto it = names_.begin(); it != names_.end(); ++it) {
      if (!it->second.inFlight && (first == names_.end() || it->second.due < first->second.due))
        first = it;
    }
    if (first == names_.end()) {
      namesChanged_.Wait(&mu_);
      continue;
    }
    if (first->second.due > Clock::now()) {
      namesChanged_.WaitUntil(&mu_, first->second.due);
      continue;
    }
    first->second.inFlight = true;
    job->id = first->second.id;
    job->identity = first->first;
    job->text = first->second.text;
    return true;
  }
  return false;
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
      e.due = Clock::now() + std::min(config_.resolveInterval, kResolveRetry);
      if (lastError != r.error) log = Log::kFailed;
      keeping = oldAddr.empty() ? "none" : oldAddr;
    }
    if (publish) publishGroupsUsing(job.identity);
  }
  namesChanged_.SignalAll();  // the name is free for the next lookup when it is due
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
