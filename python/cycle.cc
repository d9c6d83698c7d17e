#include "python/cycle.h"

#include <Python.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

namespace py = pybind11;

namespace echoround::python {
namespace {

// How often the waiting thread looks again without being woken: a signal that reached
// another thread is handled this late at most. A stop() is repeated this often, and more
// often while it has not yet reached the cycle.
constexpr int kWaitMillis = 50;
constexpr int kStopRepeatMillis = 5;

// A Python exception, taken out of the interpreter to be raised again later. Touched
// only with the Python lock held.
struct SavedException {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  explicit operator bool() const { return type != nullptr; }
  void Fetch() { PyErr_Fetch(&type, &value, &traceback); }
  [[noreturn]] void Raise() {
    PyErr_Restore(type, value, traceback);
    type = value = traceback = nullptr;
    throw py::error_already_set();
  }
};

// Thrown out of OnRecvTarget when on_reply raised: the Pinger ends the cycle and lets it
// out of Run().
struct CallbackFailed {};

// Where the replies of one cycle go: their round trips into the array, and, when set, to
// on_reply, with the Python lock taken for each call.
struct ReplySink {
  double* rtts = nullptr;
  std::size_t n = 0;
  std::size_t received = 0;
  PyObject* onReply = nullptr;  // borrowed; the caller of Run() holds it
  PyThreadState* thread = nullptr;  // the cycle thread's state while it runs without the lock
  SavedException failed;
  Pinger* pinger = nullptr;
  bool stopWhenComplete = false;

  void Reply(const IPAddress& target, Duration rtt) {
    // Every record handed to the Pinger is a Target of this binding.
    const auto& t = static_cast<const Target&>(target);
    const double seconds = static_cast<double>(rtt.count()) * 1e-9;
    if (t.index < n && std::isnan(rtts[t.index])) {
      rtts[t.index] = seconds;
      ++received;
    }
    if (onReply != nullptr) call(t, seconds);
    if (stopWhenComplete && received == n) pinger->Stop();
  }

  void call(const Target& t, double seconds) {
    const std::string text = t.String();
    PyEval_RestoreThread(thread);
    PyObject* args[2] = {PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())),
                         PyFloat_FromDouble(seconds)};
    PyObject* result = nullptr;
    if (args[0] != nullptr && args[1] != nullptr) {
      result = PyObject_Vectorcall(onReply, args, 2, nullptr);
    }
    Py_XDECREF(args[0]);
    Py_XDECREF(args[1]);
    const bool raised = result == nullptr;
    Py_XDECREF(result);
    if (raised) failed.Fetch();
    thread = PyEval_SaveThread();
    if (raised) throw CallbackFailed{};
  }
};

// A descriptor closed at the end of its scope.
struct FD {
  int fd;
  ~FD() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

void StopRequest::Request(Pinger& p) {
  requested_.store(true);
  p.Stop();
  const int fd = wake_.load();
  if (fd >= 0) {
    const std::uint64_t one = 1;
    if (write(fd, &one, sizeof one) < 0) {
      // The waiting thread repeats the stop in any case; nothing to do.
    }
  }
}

void StopRequest::Begin(int wakeFd) {
  requested_.store(false);
  wake_.store(wakeFd);
}

void StopRequest::End() { wake_.store(-1); }

SocketKind CycleRunner::settleSockets() const {
  const auto kind = static_cast<SocketKind>(settings_.sockets);
  if (kind != SocketKind::kRawThenDatagram) return kind;
  const bool v4 = targets_->hasIPv4() || !targets_->hasIPv6();
  const int fd = socket(v4 ? AF_INET : AF_INET6, SOCK_RAW | SOCK_CLOEXEC,
                        v4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6});
  if (fd >= 0) {
    close(fd);
    return SocketKind::kRaw;
  }
  return errno == EPERM || errno == EACCES ? SocketKind::kDatagram : kind;
}

py::object CycleRunner::Run(py::object onReply, bool checkSignals, bool stopWhenComplete,
                            StopRequest* stop, Error* err) {
  const std::size_t n = targets_->size();
  const SocketKind sockets = settleSockets();
  pinger_.Size = settings_.size;
  pinger_.MaxRTT = settings_.maxRTTNanos == std::numeric_limits<std::int64_t>::max()
                       ? Duration::max()
                       : Duration(settings_.maxRTTNanos);
  pinger_.Sockets = sockets;
  pinger_.Source = settings_.source;
  pinger_.Source6 = settings_.source6;
  pinger_.Interface = settings_.interface;
  pinger_.TTL = settings_.ttl;
  pinger_.TrafficClass = settings_.trafficClass;
  pinger_.Mark = settings_.mark;

  // The round trips, NaN until a reply comes; the cycle writes straight into the array.
  py::object rtts = py::module_::import("array")
                        .attr("array")("d", py::make_tuple(std::nan("")))
                        .attr("__mul__")(n);
  Py_buffer view;
  if (PyObject_GetBuffer(rtts.ptr(), &view, PyBUF_WRITABLE) != 0) throw py::error_already_set();
  struct ViewRelease {
    Py_buffer* view;
    ~ViewRelease() { PyBuffer_Release(view); }
  } viewRelease{&view};

  ReplySink sink;
  sink.rtts = static_cast<double*>(view.buf);
  sink.n = n;
  sink.onReply = onReply.is_none() ? nullptr : onReply.ptr();
  sink.pinger = &pinger_;
  sink.stopWhenComplete = stopWhenComplete;
  pinger_.OnRecvTarget = [&sink](const std::shared_ptr<const IPAddress>& target, Duration rtt) {
    sink.Reply(*target, rtt);
  };
  struct CallbackReset {
    Pinger& p;
    ~CallbackReset() { p.OnRecvTarget = nullptr; }
  } callbackReset{pinger_};

  FD wake{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (wake.fd < 0) throw std::runtime_error("echoround: eventfd: " + std::to_string(errno));
  stop->Begin(wake.fd);
  struct StopEnd {
    StopRequest* stop;
    ~StopEnd() { stop->End(); }
  } stopEnd{stop};

  Error cycleErr;
  std::atomic<bool> finished{false};
  SavedException interrupted;
  {
    py::gil_scoped_release release;
    auto body = [&] {
      PyGILState_STATE gil{};
      if (sink.onReply != nullptr) {
        gil = PyGILState_Ensure();
        sink.thread = PyEval_SaveThread();
      }
      try {
        cycleErr = pinger_.Run();
      } catch (const CallbackFailed&) {
        // on_reply raised; its exception is in the sink.
      } catch (const std::exception& e) {
        cycleErr = Error(std::string("echoround: ") + e.what());
      }
      if (sink.onReply != nullptr) {
        PyEval_RestoreThread(sink.thread);
        PyGILState_Release(gil);
      }
      finished.store(true);
      const std::uint64_t one = 1;
      if (write(wake.fd, &one, sizeof one) < 0) {
        // The waiting thread looks at |finished| at its next turn anyway.
      }
    };
    // The cycle's thread, and the ones it starts, take no signal: they go to the waiting
    // thread, whose wait they interrupt.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread cycleThread;
    try {
      cycleThread = std::thread(body);
    } catch (...) {
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      throw;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    while (!finished.load()) {
      pollfd pfd{wake.fd, POLLIN, 0};
      poll(&pfd, 1, stop->requested() ? kStopRepeatMillis : kWaitMillis);
      std::uint64_t count = 0;
      if (read(wake.fd, &count, sizeof count) < 0) {
        // Nothing was written: a timeout or a signal.
      }
      if (finished.load()) break;
      if (stop->requested()) pinger_.Stop();
      if (checkSignals && !interrupted) {
        py::gil_scoped_acquire acquire;
        if (PyErr_CheckSignals() != 0) {
          interrupted.Fetch();
          stop->Request(pinger_);
        }
      }
    }
    cycleThread.join();
  }
  if (interrupted) interrupted.Raise();
  if (sink.failed) sink.failed.Raise();
  if (cycleErr) {
    *err = cycleErr;
    return py::none();
  }
  return py::cast(CycleResult(targets_, n, std::move(rtts), pinger_.Stats(),
                              sockets == SocketKind::kDatagram ? "datagram" : "raw"));
}

py::str CycleResult::text(std::size_t i) const { return py::str((*targets_)[i].String()); }

namespace {

// The round trips of |rtts|, as far as they reach (a caller may have changed the array).
struct RttView {
  explicit RttView(const py::object& rtts, std::size_t n) {
    if (PyObject_GetBuffer(rtts.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    size = std::min(n, static_cast<std::size_t>(view.len) / sizeof(double));
  }
  ~RttView() { PyBuffer_Release(&view); }
  RttView(const RttView&) = delete;
  RttView& operator=(const RttView&) = delete;
  double operator[](std::size_t i) const { return static_cast<const double*>(view.buf)[i]; }
  Py_buffer view;
  std::size_t size = 0;
};

}  // namespace

py::object CycleResult::Replies() {
  if (!replies_) {
    py::dict d;
    RttView rtts(rtts_, n_);
    for (std::size_t i = 0; i < rtts.size; ++i) {
      if (!std::isnan(rtts[i])) d[text(i)] = py::float_(rtts[i]);
    }
    replies_ = std::move(d);
  }
  return replies_;
}

py::object CycleResult::Lost() {
  if (!lost_) {
    py::list l;
    RttView rtts(rtts_, n_);
    for (std::size_t i = 0; i < n_; ++i) {
      if (i >= rtts.size || std::isnan(rtts[i])) l.append(text(i));
    }
    lost_ = std::move(l);
  }
  return lost_;
}

py::object CycleResult::Addresses() {
  if (!addresses_) {
    py::list l(n_);
    for (std::size_t i = 0; i < n_; ++i) {
      PyList_SET_ITEM(l.ptr(), static_cast<Py_ssize_t>(i), text(i).release().ptr());
    }
    addresses_ = std::move(l);
  }
  return addresses_;
}

void defineCycle(py::module_& m) {
  py::class_<CycleResult>(m, "Cycle", R"doc(The results of one cycle, from Pinger.run().

The round trips are in seconds. replies, lost and addresses are built when first read;
for a large cycle, addresses and rtts give the results in columns without an object per
target.)doc")
      .def_property_readonly("replies", &CycleResult::Replies,
                             "dict: address text -> round trip in seconds of the target's "
                             "first reply (0.0 for a target that got only replies that are "
                             "not its own).")
      .def_property_readonly("lost", &CycleResult::Lost,
                             "list: the address texts of the targets without a reply, in the "
                             "order added.")
      .def_property_readonly("stats", &CycleResult::Stats, "CycleStats: the cycle's counts.")
      .def_property_readonly("socket_kind", &CycleResult::SocketKind,
                             "str: the kind of socket the cycle opened, \"raw\" or \"datagram\".")
      .def_property_readonly("addresses", &CycleResult::Addresses,
                             "list: the address texts of the targets in the order added.")
      .def_property_readonly("rtts", &CycleResult::Rtts,
                             "array.array('d'): the round trips in seconds in the order of "
                             "addresses, NaN for no reply (numpy.frombuffer(cycle.rtts) "
                             "reads it without a copy).")
      .def("__len__", &CycleResult::Size, "The number of targets of the cycle.")
      .def("__repr__", [](CycleResult& c) {
        return "<echoround.Cycle targets=" + std::to_string(c.Size()) +
               " reported=" + std::to_string(c.Stats().Reported) + " socket_kind=" + c.SocketKind() +
               ">";
      });
}

}  // namespace echoround::python
