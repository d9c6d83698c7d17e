#include "exporter/probing/probe_cycles.h"

#include <algorithm>
#include <utility>

namespace echoround::exporter {

struct ProbeCycles::Job {
  ProbeKey key;
  std::shared_ptr<const IPAddress> addr;
  int want = 0;
  ProbeClock::time_point deadline;
  CondVar doneCV;
  // Guarded by the owner's mu_.
  std::vector<ProbeEcho> echoes;
  bool done = false;
};

struct ProbeCycles::Batch {
  ProbeKey key;
  std::vector<std::shared_ptr<Job>> jobs;
  ProbeClock::time_point due;
};

ProbeCycles::ProbeCycles(ProbeCycleLimits limits) : limits_(limits) {}

ProbeCycles::~ProbeCycles() {
  std::map<std::size_t, std::thread> workers;
  {
    MutexLock lock(&mu_);
    stop_ = true;
    for (const auto& b : open_) {
      for (const auto& job : b->jobs) {
        job->echoes.pop_back();  // never sent
        job->done = true;
        job->doneCV.SignalAll();
      }
    }
    open_.clear();
    work_.SignalAll();
    workers = std::move(workers_);
  }
  for (auto& [id, t] : workers) t.join();
}

void ProbeCycles::reap() {
  std::vector<std::thread> done;
  {
    MutexLock lock(&mu_);
    for (const std::size_t id : retired_) {
      const auto it = workers_.find(id);
      if (it == workers_.end()) continue;
      done.push_back(std::move(it->second));
      workers_.erase(it);
    }
    retired_.clear();
  }
  for (std::thread& t : done) t.join();
}

ProbeCycles::Result ProbeCycles::Probe(const std::string& client, const ProbeKey& key,
                                       const IPAddress& addr, int echoes,
                                       ProbeClock::time_point deadline, ProbeOutcome* out) {
  auto job = std::make_shared<Job>();
  job->key = key;
  job->addr = std::make_shared<const IPAddress>(addr);
  job->want = echoes;
  job->deadline = deadline;
  {
    MutexLock lock(&mu_);
    if (stop_ || inFlight_ >= limits_.inFlight) return Result::kBusy;
    unsigned& mine = perClient_[client];
    if (mine >= limits_.perClient) return Result::kClientBusy;
    ++mine;
    ++inFlight_;
    advanceLocked(job, ProbeClock::now());
    while (!job->done) job->doneCV.Wait(&mu_);
    out->echoes = std::move(job->echoes);
    --inFlight_;
    if (--perClient_[client] == 0) perClient_.erase(client);
  }
  reap();
  return Result::kDone;
}

void ProbeCycles::advanceLocked(const std::shared_ptr<Job>& job, ProbeClock::time_point now) {
  if (!stop_ && static_cast<int>(job->echoes.size()) < job->want &&
      now + job->key.timeout <= job->deadline) {
    enqueueLocked(job, now);
    return;
  }
  job->done = true;
  job->doneCV.SignalAll();
}

void ProbeCycles::enqueueLocked(const std::shared_ptr<Job>& job, ProbeClock::time_point now) {
  ProbeEcho echo;
  echo.queued = now;
  job->echoes.push_back(echo);
  auto open = std::find_if(open_.begin(), open_.end(),
                           [&](const std::unique_ptr<Batch>& b) { return b->key == job->key; });
  if (open != open_.end()) {
    (*open)->jobs.push_back(job);
    return;
  }
  auto b = std::make_unique<Batch>();
  b->key = job->key;
  b->due = now + limits_.gather;
  b->jobs.push_back(job);
  open_.push_back(std::move(b));
  // Every open batch has a worker to run it when it is due, so that a batch never waits
  // for another's cycle to end.
  if (idle_ < open_.size() && workers_.size() < limits_.inFlight) {
    ++idle_;
    const std::size_t id = nextWorker_++;
    workers_.emplace(id, std::thread([this, id] { work(id); }));
  }
  work_.Signal();
}

// One worker at a time waits for the earliest batch to be due (the timer); the others
// wait to be woken, so that a new batch wakes one thread, not all.
void ProbeCycles::work(std::size_t self) {
  bool timing = false;
  mu_.Lock();
  while (!stop_) {
    if (timing) timer_ = timing = false;
    auto first = std::min_element(open_.begin(), open_.end(),
                                  [](const auto& a, const auto& b) { return a->due < b->due; });
    const ProbeClock::time_point now = ProbeClock::now();
    if (first != open_.end() && (*first)->due > now && !timer_) {
      timer_ = timing = true;
      work_.WaitUntil(&mu_, (*first)->due);
      continue;
    }
    if (first == open_.end() || (*first)->due > now) {
      // Idle: nothing due, or another worker times it. One too many for long ends.
      if (!work_.WaitUntil(&mu_, now + kWorkerIdle) && idle_ > open_.size() + kSpareWorkers) {
        --idle_;
        retired_.push_back(self);
        break;
      }
      continue;
    }
    std::unique_ptr<Batch> batch = std::move(*first);
    open_.erase(first);
    --idle_;
    if (!open_.empty()) work_.Signal();  // the next batch needs a timer
    mu_.Unlock();
    runCycle(*batch);
    mu_.Lock();
    ++idle_;
  }
  if (timing) timer_ = false;
  mu_.Unlock();
}

// A batch's cycle: one target per address, and the probes of each.
struct ProbeCycles::Cycle {
  std::vector<std::shared_ptr<const IPAddress>> targets;
  std::vector<std::vector<std::shared_ptr<Job>>> jobsOf;  // by target
  std::map<std::string, std::size_t> byText;              // a target's index by its text
  std::map<const IPAddress*, std::size_t> indexOf;        // and by the record the Pinger has
  // Touched only by the thread that runs the cycle (the Pinger's callbacks come on it).
  std::vector<bool> answered;  // by target
  std::size_t answers = 0;

  explicit Cycle(const Batch& batch) {
    for (const auto& job : batch.jobs) {
      const auto [at, added] = byText.emplace(job->addr->String(), targets.size());
      if (added) {
        indexOf[job->addr.get()] = targets.size();
        targets.push_back(job->addr);
        jobsOf.emplace_back();
      }
      jobsOf[at->second].push_back(job);
    }
    answered.assign(targets.size(), false);
  }
};

void ProbeCycles::runCycle(Batch& batch) {
  Cycle cycle(batch);
  std::unique_ptr<Pinger> pinger = NewPinger();
  pinger->Size = batch.key.packetSize;
  pinger->MaxRTT = std::chrono::duration_cast<Duration>(batch.key.timeout);
  applySocketSettings(batch.key, pinger.get());
  for (const auto& t : cycle.targets) pinger->AddIPAddr(t);
  Pinger* p = pinger.get();
  pinger->OnRecvInfo = [&](const std::shared_ptr<const IPAddress>& target, Duration rtt,
                           const ReplyInfo& info) {
    if (onReply(&cycle, target.get(), rtt, info) && cycle.answers == cycle.targets.size()) p->Stop();
  };
  pinger->OnSendError = [&](const IPAddress& target, const Error& err) { onSendError(cycle, target, err); };
  started(batch, cycle.targets.size());
  const Error err = pinger->Run();
  ended(batch, cycle, err);
}

void ProbeCycles::started(const Batch& batch, std::size_t targets) {
  MutexLock lock(&mu_);
  const ProbeClock::time_point start = ProbeClock::now();
  for (const auto& job : batch.jobs) {
    job->echoes.back().cycle = start;
    job->echoes.back().cycleTargets = targets;
  }
}

bool ProbeCycles::onReply(Cycle* cycle, const IPAddress* target, Duration rtt, const ReplyInfo& info) {
  // A target that got only replies that are not its own (a late one) has lost this
  // echo; its window ends with the cycle's.
  if (rtt.count() <= 0) return false;
  const auto at = cycle->indexOf.find(target);
  if (at == cycle->indexOf.end() || cycle->answered[at->second]) return false;
  cycle->answered[at->second] = true;
  ++cycle->answers;
  MutexLock lock(&mu_);
  const ProbeClock::time_point now = ProbeClock::now();
  for (const auto& job : cycle->jobsOf[at->second]) {
    job->echoes.back().rtt = rtt;
    job->echoes.back().answered = now;
    job->echoes.back().hopLimit = info.TTL;
    // The reply hands the probe on at once, whatever the cycle's other targets do.
    advanceLocked(job, now);
  }
  return true;
}

void ProbeCycles::onSendError(const Cycle& cycle, const IPAddress& target, const Error& err) {
  const auto at = cycle.byText.find(target.String());
  if (at == cycle.byText.end()) return;
  MutexLock lock(&mu_);
  for (const auto& job : cycle.jobsOf[at->second]) job->echoes.back().error = err.Text();
}

void ProbeCycles::ended(const Batch& batch, const Cycle& cycle, const Error& err) {
  MutexLock lock(&mu_);
  const ProbeClock::time_point now = ProbeClock::now();
  for (const auto& job : batch.jobs) {
    if (cycle.answered[cycle.byText.at(job->addr->String())]) continue;
    if (err && job->echoes.back().error.empty()) job->echoes.back().error = err.Text();
    advanceLocked(job, now);
  }
  // Every target answered: the next echoes of this cycle's probes, which wait in the
  // gathering batch of these settings, need not wait for more.
  if (cycle.answers == cycle.targets.size()) {
    for (const auto& b : open_) {
      if (b->key == batch.key && b->due > now) {
        b->due = now;
        work_.Signal();
      }
    }
  }
}

}  // namespace echoround::exporter
