// The extension module echoround._echoround: the Pinger's core (targets, one cycle with
// the Python lock released), the results of a cycle, and the error the package raises.
// The package's __init__.py puts the Python face on it (keyword settings, asyncio, the
// icmplib-like helpers).
#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "echoround/echoround.h"
#include "python/cycle.h"
#include "python/target_set.h"

namespace py = pybind11;

namespace echoround::python {
namespace {

// Most hosts that one add_many() takes from a network: a /8 of IPv4 fits; an IPv6 /64
// given by mistake is refused at once instead of filling the memory.
constexpr std::uint64_t kMaxNetworkHosts = std::uint64_t{1} << 24;

// The package's exception classes, registered by __init__.py at import. Kept for the
// process's life (never released, so that no decrement runs after the interpreter ended).
PyObject* errorClass = nullptr;
PyObject* permissionErrorClass = nullptr;

const char* kindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNone: return "none";
    case ErrorKind::kPermission: return "permission";
    case ErrorKind::kSocket: return "socket";
    case ErrorKind::kRead: return "read";
    case ErrorKind::kInvalidArgument: return "invalid_argument";
    case ErrorKind::kEncode: return "encode";
    case ErrorKind::kTooBig: return "too_big";
  }
  return "none";
}

// Raises |err| as the package's Error (also a PermissionError for a permission failure).
[[noreturn]] void raiseError(const Error& err) {
  if (errorClass == nullptr) throw std::runtime_error(err.Text());
  PyObject* cls = err.IsPermissionDenied() ? permissionErrorClass : errorClass;
  py::object errnum = err.Errno() != 0 ? py::object(py::int_(err.Errno())) : py::object(py::none());
  py::object exc = py::reinterpret_borrow<py::object>(cls)(err.Text(), kindName(err.Kind()), errnum);
  PyErr_SetObject(cls, exc.ptr());
  throw py::error_already_set();
}

// The classes of the ipaddress module, imported on first use (import echoround stays
// quick for scripts that pass address texts).
struct AddressTypes {
  py::object v4, v6, net4, net6;
};
const AddressTypes& addressTypes() {
  static AddressTypes* types = [] {
    py::module_ m = py::module_::import("ipaddress");
    return new AddressTypes{m.attr("IPv4Address"), m.attr("IPv6Address"), m.attr("IPv4Network"),
                            m.attr("IPv6Network")};
  }();
  return *types;
}

std::string typeName(py::handle obj) {
  return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

// The record of one address argument: an IP literal str, or an IPv4Address / IPv6Address.
IPAddress addressOf(py::handle obj) {
  if (PyUnicode_Check(obj.ptr())) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    if (text == nullptr) throw py::error_already_set();
    std::optional<IPAddress> a = parseIPLiteral(std::string_view(text, static_cast<std::size_t>(size)));
    if (!a) {
      throw py::value_error("echoround: not an IP address: " + py::repr(obj).cast<std::string>() +
                            " (a Pinger looks no names up)");
    }
    return *a;
  }
  const AddressTypes& types = addressTypes();
  const bool v4 = py::isinstance(obj, types.v4);
  if (v4 || py::isinstance(obj, types.v6)) {
    const std::string packed = obj.attr("packed").cast<std::string>();
    std::string zone;
    if (!v4) {
      py::object scope = obj.attr("scope_id");
      if (!scope.is_none()) zone = scope.cast<std::string>();
    }
    std::optional<IPAddress> a = addressOfBytes(packed, zone);
    if (!a) throw py::value_error("echoround: not an IP address: " + py::repr(obj).cast<std::string>());
    return *a;
  }
  if (py::isinstance(obj, types.net4) || py::isinstance(obj, types.net6)) {
    throw py::value_error("echoround: " + py::repr(obj).cast<std::string>() +
                          " is a network, not an address; add_many() adds its hosts");
  }
  throw py::type_error("echoround: an address is a str or an ipaddress.IPv4Address or "
                       "IPv6Address, not " + typeName(obj));
}

// The Pinger's core: the library's Pinger and the binding's target set.
class Core {
 public:
  Core() : pinger_(NewPinger()), targets_(std::make_shared<TargetSet>()) {}
  Core(const Core&) = delete;  // Owns a Pinger.
  Core& operator=(const Core&) = delete;

  // Gives the index of the target in the order of adding (an earlier one's for an
  // address added again).
  std::uint32_t Add(py::handle obj) {
    std::vector<IPAddress> one;
    one.push_back(addressOf(obj));
    std::vector<std::uint32_t> index;
    insert(std::move(one), &index);
    return index[0];
  }

  // With |wantIndices|, gives the target index of each address, in their order (else None).
  py::object AddMany(py::handle obj, bool wantIndices) {
    if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr())) {
      throw py::type_error("echoround: add_many() takes an iterable of addresses or a network, "
                           "not a single " + typeName(obj));
    }
    std::vector<IPAddress> all;
    const AddressTypes& types = addressTypes();
    if (py::isinstance(obj, types.net4) || py::isinstance(obj, types.net6)) {
      const std::string packed = obj.attr("network_address").attr("packed").cast<std::string>();
      const int prefix = obj.attr("prefixlen").cast<int>();
      std::string why;
      if (!networkHosts(std::vector<std::uint8_t>(packed.begin(), packed.end()), prefix,
                        kMaxNetworkHosts, &all, &why)) {
        throw py::value_error("echoround: " + py::repr(obj).cast<std::string>() + " is " + why);
      }
    } else {
      // Every address is read first: a wrong one leaves the Pinger as it was.
      const Py_ssize_t hint = PyObject_LengthHint(obj.ptr(), 0);
      if (hint < 0) PyErr_Clear();
      if (hint > 0) all.reserve(static_cast<std::size_t>(hint));
      for (py::handle item : py::iter(obj)) all.push_back(addressOf(item));
    }
    if (!wantIndices) {
      insert(std::move(all), nullptr);
      return py::none();
    }
    std::vector<std::uint32_t> indices;
    insert(std::move(all), &indices);
    return py::cast(indices);
  }

  std::size_t Size() const { return targets_->size(); }

  // One cycle; see CycleRunner.
  py::object Run(const CycleSettings& settings, py::object onReply, bool stopWhenComplete) {
    if (running_) {
      raiseError(Error(ErrorKind::kInvalidArgument,
                       "echoround: run() called while another run() of the same Pinger runs"));
    }
    running_ = true;
    struct Done {
      bool& running;
      ~Done() { running = false; }
    } done{running_};
    CycleRunner runner(*pinger_, targets_, settings);
    Error err;
    py::object cycle = runner.Run(std::move(onReply), _PyOS_IsMainThread() != 0, stopWhenComplete,
                                  &stop_, &err);
    if (err) raiseError(err);
    return cycle;
  }

  // Ends the running cycle; may be called from any thread and from a signal handler.
  void Stop() { stop_.Request(*pinger_); }

 private:
  // Adds |all|; with |indices|, puts each one's target index there.
  void insert(std::vector<IPAddress> all, std::vector<std::uint32_t>* indices) {
    if (running_) {
      throw std::runtime_error("echoround: targets cannot be added while a cycle runs");
    }
    if (indices != nullptr) indices->reserve(all.size());
    std::vector<std::shared_ptr<const IPAddress>> fresh;
    for (IPAddress& a : all) {
      std::uint32_t index = 0;
      std::shared_ptr<const IPAddress> record = targets_->Insert(std::move(a), targets_, &index);
      if (record) fresh.push_back(std::move(record));
      if (indices != nullptr) indices->push_back(index);
    }
    py::gil_scoped_release release;
    for (auto& record : fresh) pinger_->AddIPAddr(std::move(record));
  }

  std::unique_ptr<Pinger> pinger_;
  std::shared_ptr<TargetSet> targets_;
  bool running_ = false;  // guarded by the Python lock
  StopRequest stop_;
};

}  // namespace
}  // namespace echoround::python

PYBIND11_MODULE(_echoround, m) {
  using namespace echoround::python;
  m.doc() = "The C++ core of the echoround package; use the package echoround.";
  m.attr("__version__") = ECHOROUND_VERSION;

  m.def(
      "_register_errors",
      [](py::object error, py::object permission) {
        errorClass = error.release().ptr();
        permissionErrorClass = permission.release().ptr();
      },
      "Gives the core the package's exception classes.");
  m.def(
      "_check_address",
      [](py::handle obj) { return addressOf(obj).String(); },
      "The address text of an address argument; raises as Pinger.add() does.");

  py::class_<echoround::CycleStats>(m, "CycleStats", R"doc(The counts of one cycle.

Every packet the cycle's sockets received is counted once: in reported, not_target,
not_echo_reply, duplicate or unreadable when it was processed, in left_queued when it was
not, or in kernel_drops when the kernel had no room for it.)doc")
      .def_readonly("sent", &echoround::CycleStats::Sent, "Echo requests written.")
      .def_readonly("write_errors", &echoround::CycleStats::WriteErrors,
                    "Writes that failed, and scoped targets whose zone names no interface.")
      .def_readonly("reported", &echoround::CycleStats::Reported, "Replies reported.")
      .def_readonly("zero_rtt", &echoround::CycleStats::ZeroRTT,
                    "Of reported: targets that got only replies that are not their own "
                    "(reported with a round trip of 0).")
      .def_readonly("not_target", &echoround::CycleStats::NotTarget,
                    "Packets from an address that is not a target.")
      .def_readonly("not_echo_reply", &echoround::CycleStats::NotEchoReply,
                    "Packets from a target that are not an echo reply.")
      .def_readonly("duplicate", &echoround::CycleStats::Duplicate,
                    "Echo replies from a target that were not reported (a second one, say).")
      .def_readonly("unreadable", &echoround::CycleStats::Unreadable,
                    "Packets too short for an ICMP or echo message.")
      .def_readonly("left_queued", &echoround::CycleStats::LeftQueued,
                    "Packets that came but were not processed before the cycle ended.")
      .def_readonly("kernel_drops", &echoround::CycleStats::KernelDrops,
                    "Datagrams the kernel dropped at the cycle's sockets for lack of room.")
      .def("__repr__", [](const echoround::CycleStats& s) {
        return "CycleStats(sent=" + std::to_string(s.Sent) +
               ", write_errors=" + std::to_string(s.WriteErrors) +
               ", reported=" + std::to_string(s.Reported) + ", zero_rtt=" + std::to_string(s.ZeroRTT) +
               ", not_target=" + std::to_string(s.NotTarget) +
               ", not_echo_reply=" + std::to_string(s.NotEchoReply) +
               ", duplicate=" + std::to_string(s.Duplicate) +
               ", unreadable=" + std::to_string(s.Unreadable) +
               ", left_queued=" + std::to_string(s.LeftQueued) +
               ", kernel_drops=" + std::to_string(s.KernelDrops) + ")";
      });

  defineCycle(m);

  py::class_<Core>(m, "Core", "The C++ side of echoround.Pinger.")
      .def(py::init<>())
      .def("add", &Core::Add, "Adds one address; gives its target's index in the order of adding.")
      .def("add_many", &Core::AddMany, py::arg("addresses"), py::arg("want_indices") = false,
           "Adds the addresses of an iterable or the hosts of a network; with want_indices, "
           "gives each one's target index.")
      .def("__len__", &Core::Size)
      .def("run", &Core::Run, py::arg("settings"), py::arg("on_reply"),
           py::arg("stop_when_complete"), "Runs one cycle.")
      .def("stop", &Core::Stop, "Ends the running cycle.");

  py::class_<CycleSettings>(m, "CycleSettings", "The settings of one cycle, checked by the package.")
      .def(py::init([](std::int64_t size, std::int64_t maxRTTNanos, int sockets, std::string source,
                       std::string source6, std::string interface, int ttl, int trafficClass,
                       std::uint32_t mark) {
             return CycleSettings{size,   maxRTTNanos, sockets, std::move(source), std::move(source6),
                                  std::move(interface), ttl, trafficClass, mark};
           }),
           py::arg("size"), py::arg("max_rtt_ns"), py::arg("sockets"), py::arg("source"),
           py::arg("source6"), py::arg("interface"), py::arg("ttl"), py::arg("traffic_class"),
           py::arg("mark"));
}
