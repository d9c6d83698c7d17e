#include "exporter/probing/probe_names.h"

#include <algorithm>
#include <utility>

namespace echoround::exporter {
namespace {

// How long an outcome is kept: a failure no longer than the retry.
std::chrono::milliseconds keepFor(const Resolved& r, std::chrono::milliseconds keep) {
  return r.all.empty() ? std::min(keep, kProbeLookupRetry) : keep;
}

}  // namespace

ProbeNames::ProbeNames(Lookup lookup) : lookup_(std::move(lookup)) {}

ProbeNames::Answer ProbeNames::Find(const std::string& name, std::chrono::milliseconds keep,
                                    std::chrono::milliseconds deadline) {
  Answer a;
  {
    MutexLock lock(&mu_);
    const Clock::time_point now = Clock::now();
    const auto it = names_.find(name);
    if (it != names_.end() && now - it->second.stored < keepFor(it->second.result, keep)) {
      a.result = it->second.result;
      a.cached = true;
      return a;
    }
    if (inFlight_ >= kMaxProbeLookups) {
      a.busy = true;
      return a;
    }
    ++inFlight_;
  }
  const Clock::time_point start = Clock::now();
  a.result = lookup_(name, deadline);
  const Clock::time_point end = Clock::now();
  if (a.result.all.size() > kMaxProbeNameAddresses) a.result.all.resize(kMaxProbeNameAddresses);
  a.took = end - start;
  MutexLock lock(&mu_);
  --inFlight_;
  if (names_.size() >= kMaxProbeNames && names_.find(name) == names_.end()) {
    // The expired first, else the oldest.
    auto drop = std::min_element(names_.begin(), names_.end(), [](const auto& x, const auto& y) {
      return x.second.stored < y.second.stored;
    });
    for (auto i = names_.begin(); i != names_.end(); ++i) {
      if (end - i->second.stored >= keepFor(i->second.result, keep)) {
        drop = i;
        break;
      }
    }
    names_.erase(drop);
  }
  Entry& e = names_[name];
  e.result = a.result;
  e.stored = end;
  return a;
}

}  // namespace echoround::exporter
