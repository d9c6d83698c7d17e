// The exporter's lock: std::mutex with clang's thread-safety annotations, so that
// -Wthread-safety checks which members each lock guards (the library's own wrapper is
// internal to it). Empty annotations for other compilers.
#ifndef ECHOROUND_EXPORTER_BASE_MUTEX_H_
#define ECHOROUND_EXPORTER_BASE_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define EXPORTER_TSA(x) __attribute__((x))
#else
#define EXPORTER_TSA(x)
#endif

#define CAPABILITY(x) EXPORTER_TSA(capability(x))
#define SCOPED_CAPABILITY EXPORTER_TSA(scoped_lockable)
#define GUARDED_BY(x) EXPORTER_TSA(guarded_by(x))
#define REQUIRES(...) EXPORTER_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) EXPORTER_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) EXPORTER_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) EXPORTER_TSA(locks_excluded(__VA_ARGS__))

namespace echoround::exporter {

// Not re-entrant. No lookup, socket call, join or wait (but a CondVar's) with it held.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;  // A lock has one identity.
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { m_.lock(); }
  void Unlock() RELEASE() { m_.unlock(); }

 private:
  friend class CondVar;
  std::mutex m_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* mu_;
};

// A condition variable; the caller holds |mu| around each wait, always the same Mutex.
// A wait may end without a signal: the caller looks at what it waits for again.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex* mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->m_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // Returns false when |deadline| passed.
  bool WaitUntil(Mutex* mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->m_, std::adopt_lock);
    const bool signalled = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return signalled;
  }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_BASE_MUTEX_H_
