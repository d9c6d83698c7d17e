#include <algorithm>
#include <cerrno>
#include <random>
#include <thread>

#include "echoround/address.h"
#include "echoround/echo.h"
#include "echoround/echoround.h"
#include "echoround/pinger_internal.h"

namespace echoround {

namespace internal {

PingerState& stateOf(Pinger& p) { return *p.state; }

std::shared_ptr<context> newContext() { return std::make_shared<context>(); }

namespace {

// The process-wide generator of echo identifiers and sequence numbers, with its own lock
// (which nests inside a Pinger's mu).
struct EchoNumberSource {
  platform::Mutex mu;
  std::mt19937_64 engine GUARDED_BY(mu);
};

EchoNumberSource& echoNumbers() {
  static EchoNumberSource* source = new EchoNumberSource;  // lives for the whole process
  return *source;
}

void seedEchoNumbers(std::int64_t seed) {
  EchoNumberSource& s = echoNumbers();
  platform::MutexLock lock(&s.mu);
  s.engine.seed(static_cast<std::uint64_t>(seed));
}

// One request waiting for a writer.
struct writeTask {
  platform::ICMPSocket* conn;
  std::shared_ptr<const IPAddress> dst;
  std::vector<std::uint8_t> msg;
};

// The writers of one send step. Tasks queue up as the step builds them; a writer thread
// is started whenever kWriterBacklog tasks wait, up to kMaxWriters, and Wait() has the
// calling thread take the tasks that are left before it joins the threads. A few
// requests thus go out without any thread start, many go out in parallel, and no writer
// outlives the step.
class WriterGroup {
 public:
  WriterGroup(Pinger& p, platform::MonoTime noBufsDeadline)
      : p_(p), noBufsDeadline_(noBufsDeadline) {}
  ~WriterGroup() { Wait(); }
  WriterGroup(const WriterGroup&) = delete;
  WriterGroup& operator=(const WriterGroup&) = delete;

  void Start(writeTask task) EXCLUDES(mu_) {
    platform::MutexLock lock(&mu_);
    tasks_.push_back(std::move(task));
    if (tasks_.size() >= kWriterBacklog && threads_.size() < kMaxWriters) {
      const std::size_t lane = threads_.size() + 1;  // lane 0 is the caller's
      threads_.emplace_back([this, lane] { work(lane); });
    }
    if (idle_ > 0) cv_.Signal();
  }

  // Returns once every task has been written and every writer thread has ended.
  void Wait() EXCLUDES(mu_) {
    {
      platform::MutexLock lock(&mu_);
      closed_ = true;
    }
    cv_.SignalAll();
    work(0);
    std::vector<std::thread> threads;
    {
      platform::MutexLock lock(&mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  // Takes and writes tasks until none is left and no more will come.
  void work(std::size_t lane) EXCLUDES(mu_) {
    platform::ICMPSocket* prepared = nullptr;
    for (;;) {
      writeTask task;
      {
        platform::MutexLock lock(&mu_);
        while (tasks_.empty() && !closed_) {
          ++idle_;
          cv_.Wait(&mu_);
          --idle_;
        }
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      if (task.conn != prepared) {
        task.conn->PrepareLane(lane);
        prepared = task.conn;
      }
      write(&task, lane);
      debugln(p_, "sendICMP(): WriteTo End");
    }
  }

  // Writes one request. Its send time is read again right before each attempt, so that
  // the round-trip time leaves out the time the task waited for a writer. A write
  // refused for lack of buffer space is repeated at once, until the send step's deadline
  // for such repeats has passed; any other failure is dropped: the target simply gets
  // no reply in this cycle.
  void write(writeTask* task, std::size_t lane) {
    for (;;) {
      restampEchoRequest(task->msg, platform::wallNow());
      const int err =
          task->conn->WriteTo(task->msg.data(), task->msg.size(), *task->dst, lane);
      if (err != ENOBUFS || platform::monoNow() >= noBufsDeadline_) return;
      std::this_thread::yield();
    }
  }

  Pinger& p_;
  const platform::MonoTime noBufsDeadline_;
  platform::Mutex mu_;
  platform::CondVar cv_;
  std::deque<writeTask> tasks_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  std::size_t idle_ GUARDED_BY(mu_) = 0;  // writer threads waiting for a task
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace

std::int64_t drawEchoNumber() {
  EchoNumberSource& s = echoNumbers();
  platform::MutexLock lock(&s.mu);
  return std::uniform_int_distribution<std::int64_t>(0, 65534)(s.engine);
}

std::pair<pendingMap, Error> sendICMP(Pinger& p, platform::ICMPSocket* conn4,
                                      platform::ICMPSocket* conn6) {
  PingerState& s = stateOf(p);
  debugln(p, "sendICMP(): Start");
  std::vector<std::pair<std::string, std::shared_ptr<const IPAddress>>> targets;
  {
    platform::MutexLock lock(&s.mu);
    s.id = drawEchoNumber();
    s.seq = drawEchoNumber();
    targets.assign(s.addrs.begin(), s.addrs.end());
  }
  const auto size = static_cast<std::size_t>(std::max<std::int64_t>(p.Size, kSendTimeSize));

  pendingMap pending;
  pending.reserve(targets.size());
  // A socket that never regains buffer space must not hold the cycle: repeats of a
  // refused write stop one wait window after the send step began.
  WriterGroup writers(p, platform::monoNow() + p.MaxRTT);
  for (auto& [key, addr] : targets) {
    if (s.control.Stopped()) break;  // Stop(): the targets not yet sent to get nothing
    platform::ICMPSocket* conn;
    std::uint8_t type;
    if (isIPv4(addr->ip)) {
      conn = conn4;
      type = kEchoRequestV4;
    } else if (isIPv6(addr->ip)) {
      conn = conn6;
      type = kEchoRequestV6;
    } else {
      continue;  // belongs to no family
    }
    if (conn == nullptr) continue;
    const std::vector<std::uint8_t> data = echoData(platform::wallNow(), size);
    std::vector<std::uint8_t> msg;
    Error err;
    {
      platform::MutexLock lock(&s.mu);
      err = buildEchoRequest(type, static_cast<std::uint16_t>(s.id),
                             static_cast<std::uint16_t>(s.seq), data, &msg);
    }
    if (err) {
      writers.Wait();
      return {std::move(pending), err};
    }
    pending.emplace(key, addr);
    debugln(p, "sendICMP(): Invoke goroutine");
    writers.Start(writeTask{conn, addr, std::move(msg)});
  }
  writers.Wait();
  debugln(p, "sendICMP(): End");
  return {std::move(pending), Error()};
}

}  // namespace internal

Pinger::Pinger() : state(std::make_unique<internal::PingerState>()) {}
Pinger::~Pinger() = default;

std::unique_ptr<Pinger> NewPinger() {
  internal::seedEchoNumbers(platform::wallNow().time_since_epoch().count());
  std::unique_ptr<Pinger> p(new Pinger());
  internal::PingerState& s = internal::stateOf(*p);
  platform::MutexLock lock(&s.mu);
  s.id = internal::drawEchoNumber();
  s.seq = internal::drawEchoNumber();
  return p;
}

void Pinger::AddIPAddr(std::shared_ptr<const IPAddress> addr) {
  if (!addr) return;
  platform::MutexLock lock(&state->mu);
  std::string key = addr->String();
  if (isIPv4(addr->ip)) {
    state->hasIPv4 = true;
  } else if (isIPv6(addr->ip)) {
    state->hasIPv6 = true;
  }
  state->addrs[std::move(key)] = std::move(addr);
}

Error Pinger::Err() {
  platform::MutexLock lock(&state->mu);
  return state->ctx ? state->ctx->err : Error();
}

}  // namespace echoround
