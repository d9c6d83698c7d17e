#include "echoround/send.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "echoround/callback.h"
#include "echoround/echo.h"
#include "echoround/echo_numbers.h"
#include "echoround/pinger_internal.h"
#include "echoround/platform/clock.h"
#include "echoround/platform/mutex.h"
#include "echoround/platform/thread_annotations.h"
#include "echoround/small_fifo.h"
#include "echoround/trace.h"

namespace echoround::internal {
namespace {

// Stores transmit times, tagged with their targets' indices, by target.
void storeSendTimes(const std::vector<platform::SendTime>& times, std::vector<std::int64_t>* sendNs) {
  for (const platform::SendTime& t : times) {
    if (t.tag < sendNs->size()) (*sendNs)[t.tag] = t.ns;
  }
}

// Up to kWriteTask targets of one family, waiting for a writer.
struct WriteTask {
  const std::span<platform::ICMPSocket* const>* conns = nullptr;  // the family's, by lane
  const std::vector<std::uint8_t>* request = nullptr;  // the family's request, unstamped
  std::array<std::uint32_t, kWriteTask> targets{};     // indices into the target table
  std::size_t count = 0;
};

// A write that failed: its socket, the target's index in the table, the socket's error.
struct WriteFailure {
  platform::ICMPSocket* conn;
  std::uint32_t target;
  Error err;
};

// A writer's room for the messages of one task: on its stack for a task of small
// requests, else on the heap, kept for the writer's later tasks.
class MessageBuffer {
 public:
  std::uint8_t* Get(std::size_t bytes) {
    if (bytes <= small_.size()) return small_.data();
    if (large_.size() < bytes) large_.resize(bytes);
    return large_.data();
  }

 private:
  std::array<std::uint8_t, 1024> small_;  // left uninitialised: each task writes before it sends
  std::vector<std::uint8_t> large_;
};

// The writers of one send step. Tasks queue up as the step builds them; the k-th writer
// thread is started once k * kWriterBacklog requests wait, up to kMaxWriters, and Wait()
// has the calling thread take the tasks that are left before it joins the threads. A few
// requests thus go out without any thread start, many go out in parallel, and no writer
// outlives the step. A step whose targets are too few for a writer thread (one lane) is
// the calling thread's alone: its tasks wait without a lock.
class WriterGroup {
 public:
  WriterGroup(Pinger& p, const TargetTable& targets, const CycleEcho& echo,
              platform::MonoTime noBufsDeadline, std::vector<std::int64_t>* sendNs,
              std::vector<Stamp>* stamps)
      : p_(p), targets_(targets), echo_(echo), noBufsDeadline_(noBufsDeadline),
        sendNs_(*sendNs), stamps_(*stamps), solo_(writeLanes(targets.size()) == 1) {}
  ~WriterGroup() { Wait(); }
  WriterGroup(const WriterGroup&) = delete;
  WriterGroup& operator=(const WriterGroup&) = delete;

  void Start(const WriteTask& task) EXCLUDES(mu_) {
    if (solo_) return soloTasks_.Push(task);
    platform::MutexLock lock(&mu_);
    tasks_.Push(task);
    if (tasks_.Size() * kWriteTask >= kWriterBacklog * (threads_.size() + 1) &&
        threads_.size() < kMaxWriters) {
      const std::size_t lane = threads_.size() + 1;  // lane 0 is the caller's
      threads_.emplace_back([this, lane] { work(lane); });
    }
    if (idle_ > 0) cv_.Signal();
  }

  // The requests written, and the writes that failed; complete once Wait() returned.
  std::int64_t written() const { return written_.load(std::memory_order_relaxed); }
  std::vector<WriteFailure> TakeFailures() EXCLUDES(mu_) {
    platform::MutexLock lock(&mu_);
    return std::move(failures_);
  }

  // Returns once every task has been written and every writer thread has ended; again
  // at once.
  void Wait() EXCLUDES(mu_) {
    if (waited_) return;
    if (solo_) {
      Writer writer;
      while (!soloTasks_.Empty()) writeTask(soloTasks_.Pop(), 0, &writer);
      waited_ = true;
      return;
    }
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
    waited_ = true;
  }

 private:
  // What one writer keeps from one of its tasks to the next.
  struct Writer {
    MessageBuffer buf;  // its messages, one after the other
    std::vector<platform::SendTime> times;
    std::size_t tasks = 0;  // written so far
  };

  // Takes and writes tasks until none is left and no more will come.
  void work(std::size_t lane) EXCLUDES(mu_) {
    Writer writer;
    for (;;) {
      WriteTask task;
      {
        platform::MutexLock lock(&mu_);
        while (tasks_.Empty() && !closed_) {
          ++idle_;
          cv_.Wait(&mu_);
          --idle_;
        }
        if (tasks_.Empty()) return;
        task = tasks_.Pop();
      }
      writeTask(task, lane, &writer);
    }
  }

  // Writes |task| through |lane| as the next task of |writer|.
  void writeTask(const WriteTask& task, std::size_t lane, Writer* writer) EXCLUDES(mu_) {
    platform::ICMPSocket* conn = (*task.conns)[lane % task.conns->size()];
    if (writer->tasks++ % kPaceEvery == kPaceEvery - 1) pace(conn);
    // After Stop(), requests not written yet are dropped.
    if (!stateOf(p_).control.Stopped()) write(conn, task, lane, &writer->buf);
    // The kernel's transmit times, read soon so that they take little room at the
    // socket. Each target is one writer's, so the writers fill in different elements.
    writer->times.clear();
    conn->TakeSendTimes(lane, &writer->times);
    storeSendTimes(writer->times, &sendNs_);
    for (std::size_t i = 0; i < task.count; ++i) debugln(p_, Trace::kSendWriteEnd);
  }

  // Writers can outpace a socket's one receiver, and the kernel drops the replies that
  // find its receive buffer full: while it is more than half full, a writer waits for the
  // receiver, for a bounded time, so that a receiver that is gone cannot hold it.
  static void pace(platform::ICMPSocket* conn) {
    if (conn->ReceiveBacklog() <= kPaceAbove) return;
    const platform::MonoTime until = platform::monoAfter(platform::monoNow(), kMaxPause);
    while (conn->ReceiveBacklog() > kPaceBelow && platform::monoNow() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  static constexpr std::size_t kPaceEvery = 4;  // tasks
  static constexpr double kPaceAbove = 0.5;
  static constexpr double kPaceBelow = 0.25;
  static constexpr std::chrono::milliseconds kMaxPause{20};

  // Writes the requests of one task: all in one system call where the kernel gives their
  // transmit times, else kSendBatch per call. The send times in the data are stamped
  // right before each call, and again before a repeat, so that the round-trip time
  // leaves out the time the task waited for a writer; each written request's stamp is
  // kept with the monotonic time of that clock read. A write refused for lack of
  // buffer space is repeated at once, until the send step's deadline for such repeats
  // has passed; any other failure is dropped: that target simply gets no reply in this
  // cycle, and the failure is kept for the accounting.
  void write(platform::ICMPSocket* conn, const WriteTask& task, std::size_t lane,
             MessageBuffer* buf) EXCLUDES(mu_) {
    const std::vector<std::uint8_t>& request = *task.request;
    const std::size_t len = request.size();
    std::uint8_t* const data = buf->Get(len * task.count);
    std::array<platform::SendSlot, kWriteTask> slots;
    for (std::size_t i = 0; i < task.count; ++i) {
      std::copy(request.begin(), request.end(), data + i * len);
      const AddrKey& dst = targets_.targets()[task.targets[i]].key;
      setEchoSequence(std::span<std::uint8_t>(data + i * len, len), echo_.SeqFor(dst));
      slots[i] = {data + i * len, len, &dst, task.targets[i]};
    }
    const std::size_t batch = conn->GivesSendTimes(lane) ? kWriteTask : kSendBatch;
    std::size_t done = 0;
    while (done < task.count) {
      const std::size_t n = std::min(batch, task.count - done);
      const platform::ClockPair now = echo_.clock != nullptr ? echo_.clock->Now() : platform::clockNow();
      for (std::size_t i = done; i < done + n; ++i) {
        restampEchoRequest(std::span<std::uint8_t>(data + i * len, len), now.wall);
      }
      std::size_t sent = 0;
      Error err = conn->Write(slots.data() + done, n, lane, &sent);
      const Stamp stamp(now);
      for (std::size_t i = done; i < done + sent; ++i) stamps_[task.targets[i]] = stamp;
      done += sent;
      written_.fetch_add(static_cast<std::int64_t>(sent), std::memory_order_relaxed);
      if (sent == n) continue;
      if (err.Errno() == ENOBUFS && platform::monoNow() < noBufsDeadline_) {
        std::this_thread::yield();
        continue;
      }
      {
        platform::MutexLock lock(&mu_);
        failures_.push_back(WriteFailure{conn, task.targets[done], std::move(err)});
      }
      ++done;  // dropped
    }
  }

  Pinger& p_;
  const TargetTable& targets_;
  const CycleEcho& echo_;
  const platform::MonoTime noBufsDeadline_;
  std::vector<std::int64_t>& sendNs_;
  std::vector<Stamp>& stamps_;  // each target's by one writer only
  platform::Mutex mu_;
  platform::CondVar cv_;
  SmallFifo<WriteTask, 2> tasks_ GUARDED_BY(mu_);  // one a family in place
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  std::size_t idle_ GUARDED_BY(mu_) = 0;  // writer threads waiting for a task
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<WriteFailure> failures_ GUARDED_BY(mu_);
  std::atomic<std::int64_t> written_{0};
  // The caller's alone: whether the step is (and its tasks), and whether Wait() returned.
  const bool solo_;
  SmallFifo<WriteTask, 2> soloTasks_;
  bool waited_ = false;
};

// Counts the writes of a send step whose writers have all ended, and hands each failed
// one to OnSendError on this (the caller's) thread.
void accountWrites(const CycleConfig& cfg, WriterGroup& writers, CycleStats* counts) {
  const std::vector<WriteFailure> failures = writers.TakeFailures();
  counts->Sent += writers.written();
  counts->WriteErrors += static_cast<std::int64_t>(failures.size());
  if (!cfg.onSendError) return;
  for (const WriteFailure& f : failures) {
    const IPAddress& dst = *cfg.targets->targets()[f.target].addr;
    // Only a request that must not be fragmented is ever too big for the path.
    const ErrorKind kind = f.err.Errno() == EMSGSIZE ? ErrorKind::kTooBig : ErrorKind::kSocket;
    const Error err(kind,
                    "write " + f.conn->Network() + " " + f.conn->LocalAddr() + "->" +
                        dst.String() + ": " + f.err.Text(),
                    f.err.Errno());
    callBack([&] { cfg.onSendError(dst, err); });
  }
}

// Counts a failed write for each scoped target that names no interface, and hands it to
// OnSendError: no request can leave for it, and without a word its loss would look like
// the network's.
void refuseNoInterface(const CycleConfig& cfg, const platform::ICMPSocket& conn6,
                       CycleStats* counts) {
  for (const std::shared_ptr<const IPAddress>& dst : cfg.noInterface) {
    ++counts->WriteErrors;
    if (!cfg.onSendError) continue;
    const std::string why = dst->zone.empty() ? "a scoped address needs a zone"
                                              : "the zone names no interface";
    const Error err(ErrorKind::kSocket,
                    "write " + conn6.Network() + " " + conn6.LocalAddr() + "->" + dst->String() +
                        ": " + why,
                    ENODEV);
    callBack([&] { cfg.onSendError(*dst, err); });
  }
}

// The echo request of one family for this cycle, with a send time still to be stamped,
// or the error when |size| bytes of echo data do not fit one datagram of the family. The
// length is checked before anything is allocated.
Error familyRequest(std::uint8_t type, std::size_t size, const CycleEcho& echo,
                    std::vector<std::uint8_t>* out) {
  return buildEchoRequest(type, echo.id, echo.seq, platform::WallTime{}, size, out);
}

}  // namespace

Error sendICMP(Pinger& p, const CycleConfig& cfg, platform::ICMPSocket* conn4,
               platform::ICMPSocket* conn6, CycleRecord* rec) {
  platform::ICMPSocket* const one4[] = {conn4};
  platform::ICMPSocket* const one6[] = {conn6};
  const SendSockets conns{std::span(one4, conn4 != nullptr ? 1 : 0), std::span(one6, conn6 != nullptr ? 1 : 0)};
  return sendICMP(p, cfg, conns, rec);
}

Error sendICMP(Pinger& p, const CycleConfig& cfg, const SendSockets& conns, CycleRecord* rec) {
  PingerState& s = stateOf(p);
  debugln(p, Trace::kSendStart);
  const platform::ClockPair start =
      rec->echo.clock != nullptr ? rec->echo.clock->Now() : platform::clockNow();
  rec->echo.sendStartNs = start.wall.time_since_epoch().count();
  rec->echo.sendStartMono = platform::monoNs(start.mono);
  std::int64_t id = 0, seq = 0;
  drawEchoNumbers(&id, &seq);
  {
    platform::MutexLock lock(&s.mu);
    s.id = id;
    s.seq = seq;
  }
  rec->echo.id = static_cast<std::uint16_t>(id);
  rec->echo.seq = static_cast<std::uint16_t>(seq);
  rec->echo.secret = cycleSecretOf(s.secret, s.sendSteps++);
  rec->echo.keyed = true;
  const TargetTable& table = *cfg.targets;
  rec->pending.Reset(table.size());
  rec->sendNs.assign(table.size(), kNoSendTime);
  rec->stamps.assign(table.size(), Stamp{});
  // The Pinger's, which keep their room from one cycle to the next.
  std::vector<std::uint8_t>& request4 = s.request4;
  std::vector<std::uint8_t>& request6 = s.request6;
  for (auto [family, type, request] : {std::tuple{&conns.v4, kEchoRequestV4, &request4},
                                       std::tuple{&conns.v6, kEchoRequestV6, &request6}}) {
    if (family->empty()) continue;
    if (Error err = familyRequest(type, cfg.size, rec->echo, request)) return err;
  }

  // A socket that never regains buffer space must not hold the cycle: repeats of a
  // refused write stop one wait window after the send step began.
  WriterGroup writers(p, table, rec->echo, platform::monoAfter(platform::monoNow(), cfg.maxRTT),
                      &rec->sendNs, &rec->stamps);
  WriteTask batch4{&conns.v4, &request4, {}, 0}, batch6{&conns.v6, &request6, {}, 0};
  const auto& targets = table.targets();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (s.control.Stopped()) break;  // Stop(): the targets not yet sent to get nothing
    WriteTask& batch = targets[i].key.isIPv4() ? batch4 : batch6;
    if (batch.conns->empty()) continue;
    rec->pending.Add(i);
    debugln(p, Trace::kSendInvoke);
    batch.targets[batch.count++] = static_cast<std::uint32_t>(i);
    if (batch.count == kWriteTask) {
      writers.Start(batch);
      batch.count = 0;
    }
  }
  for (WriteTask* batch : {&batch4, &batch6}) {
    if (batch->count > 0) writers.Start(*batch);
  }
  writers.Wait();
  // The transmit times that came after their writers looked, now that no lane writes;
  // later ones are of no use.
  std::vector<platform::SendTime> times;
  for (const auto* family : {&conns.v4, &conns.v6}) {
    for (platform::ICMPSocket* conn : *family) {
      for (std::size_t lane = 0; lane < platform::kWriteLanes; ++lane) conn->TakeSendTimes(lane, &times);
      conn->EndSendTimes();
    }
  }
  storeSendTimes(times, &rec->sendNs);
  accountWrites(cfg, writers, &rec->counts);
  if (!conns.v6.empty() && !s.control.Stopped()) {
    refuseNoInterface(cfg, *conns.v6.front(), &rec->counts);
  }
  debugln(p, Trace::kSendEnd);
  return Error();
}

}  // namespace echoround::internal
