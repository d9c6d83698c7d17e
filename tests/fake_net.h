// A stand-in for the system's raw sockets, for the faults that cannot be caused for real
// (a failing read, ENOBUFS) and for packets crafted byte by byte.
#ifndef ECHOROUND_TESTS_FAKE_NET_H_
#define ECHOROUND_TESTS_FAKE_NET_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "echoround/address.h"

#include "echoround/pinger_internal.h"
#include "echoround/platform/icmp_socket.h"
#include "echoround/platform/open_socket.h"
#include "echoround/platform/sys_error.h"

namespace echoround::testutil {

struct SentDatagram {
  std::vector<std::uint8_t> msg;
  IPAddress dst;
};

class FakeSocket final : public platform::ICMPSocket {
 public:
  FakeSocket(std::string network, std::string local)
      : network_(std::move(network)), local_(std::move(local)) {}

  // Decides the result of each write attempt (0 or an error number); the default
  // accepts every write.
  std::function<int(const IPAddress& dst, int attempt)> writeResult;
  // Called after each accepted write, for instance to answer it with Deliver().
  std::function<void(FakeSocket& self, const std::vector<std::uint8_t>& msg, const IPAddress& dst)>
      onWrite;
  // Called when the socket is closed.
  std::function<void(const std::string& network)> onClose;
  // As on a datagram socket: the echo identifier that every write gets in place of its
  // own; -1 keeps it.
  int identifier = -1;
  // How full the receive buffer claims to be; empty by default.
  std::function<double()> backlog;

  // Hands a datagram (already without IPv4 header) from |from| to the next read, with
  // |rxNs| as the kernel's receive time and |hopLimit| as its TTL or hop limit.
  void Deliver(std::vector<std::uint8_t> bytes, IPAddress from,
               std::int64_t rxNs = platform::kNoRxTime, int hopLimit = -1) {
    std::lock_guard<std::mutex> lock(mu_);
    reads_.push_back({std::move(bytes), std::move(from), Error(), rxNs, hopLimit});
    cv_.notify_all();
  }
  // Makes the next read fail with |err| ("recvfrom: ...").
  void FailRead(Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    reads_.push_back({{}, {}, std::move(err), platform::kNoRxTime, -1});
    cv_.notify_all();
  }

  std::vector<SentDatagram> sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  int attempts() {
    std::lock_guard<std::mutex> lock(mu_);
    return attempts_;
  }
  bool closed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  Error Write(const platform::SendSlot* slots, std::size_t count, std::size_t /*lane*/,
              std::size_t* sent) override {
    for (*sent = 0; *sent < count; ++*sent) {
      const platform::SendSlot& slot = slots[*sent];
      const IPAddress dst = addressOf(*slot.dst);
      int attempt;
      {
        std::lock_guard<std::mutex> lock(mu_);
        attempt = attempts_++;
      }
      const int errnum = writeResult ? writeResult(dst, attempt) : 0;
      if (errnum != 0) return platform::sysError("sendto", errnum);
      std::vector<std::uint8_t> copy(slot.msg, slot.msg + slot.len);
      if (identifier >= 0 && copy.size() >= 8) {
        copy[4] = static_cast<std::uint8_t>(identifier >> 8);
        copy[5] = static_cast<std::uint8_t>(identifier);
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        sent_.push_back({copy, dst});
      }
      if (onWrite) onWrite(*this, copy, dst);
    }
    return Error();
  }
  double ReceiveBacklog() override { return backlog ? backlog() : 0; }
  void SetReadDeadline(platform::MonoTime deadline) override {
    std::lock_guard<std::mutex> lock(mu_);
    deadline_ = deadline;
  }
  void Wake() override {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  bool Wakeable() const override { return true; }
  void Interrupt() override {
    std::lock_guard<std::mutex> lock(mu_);
    interrupted_ = true;
    cv_.notify_all();
  }
  // One datagram per read.
  Error Read(platform::RecvSlot* slots, std::size_t count, std::size_t* filled) override {
    std::unique_lock<std::mutex> lock(mu_);
    *filled = 0;
    const auto deadline = deadline_;
    while (reads_.empty() || count == 0) {
      if (interrupted_ || std::exchange(woken_, false)) return Error();  // a timeout
      if (deadline == platform::MonoTime::max()) {
        cv_.wait(lock);
      } else if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && reads_.empty()) {
        return Error();  // a timeout
      }
    }
    Queued next = std::move(reads_.front());
    reads_.pop_front();
    if (next.err) return next.err;
    platform::RecvSlot& slot = slots[0];
    slot.n = std::min(slot.cap, next.bytes.size());
    std::copy(next.bytes.begin(), next.bytes.begin() + static_cast<std::ptrdiff_t>(slot.n), slot.buf);
    slot.from = keyOf(next.from).value_or(AddrKey{});
    slot.rxNs = next.rxNs;
    slot.hopLimit = next.hopLimit;
    slot.length = next.bytes.size();
    *filled = 1;
    return Error();
  }
  Error Close() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    if (onClose) onClose(network_);
    return Error();
  }
  const std::string& Network() const override { return network_; }
  const std::string& LocalAddr() const override { return local_; }
  int Identifier() const override { return identifier; }

 private:
  struct Queued {
    std::vector<std::uint8_t> bytes;
    IPAddress from;
    Error err;
    std::int64_t rxNs;
    int hopLimit;
  };
  const std::string network_;
  const std::string local_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> reads_;
  std::vector<SentDatagram> sent_;
  int attempts_ = 0;
  bool closed_ = false;
  bool interrupted_ = false;
  bool woken_ = false;
  platform::MonoTime deadline_ = platform::MonoTime::max();
};

// Forwards to a FakeSocket that the FakeNet keeps, so a test can look at a socket after
// the cycle that used it has ended.
class ProxySocket final : public platform::ICMPSocket {
 public:
  explicit ProxySocket(std::shared_ptr<FakeSocket> s) : s_(std::move(s)) {}
  Error Write(const platform::SendSlot* slots, std::size_t count, std::size_t lane,
              std::size_t* sent) override {
    return s_->Write(slots, count, lane, sent);
  }
  void SetReadDeadline(platform::MonoTime d) override { s_->SetReadDeadline(d); }
  Error Read(platform::RecvSlot* slots, std::size_t count, std::size_t* filled) override {
    return s_->Read(slots, count, filled);
  }
  void Wake() override { s_->Wake(); }
  bool Wakeable() const override { return s_->Wakeable(); }
  double ReceiveBacklog() override { return s_->ReceiveBacklog(); }
  Error Close() override { return s_->Close(); }
  void Interrupt() override { s_->Interrupt(); }
  const std::string& Network() const override { return s_->Network(); }
  const std::string& LocalAddr() const override { return s_->LocalAddr(); }
  int Identifier() const override { return s_->Identifier(); }

 private:
  std::shared_ptr<FakeSocket> s_;
};

// Opens FakeSockets, or fails the opening of a network with a given error.
class FakeNet final : public platform::Net {
 public:
  // network text -> error of its opening, failed at the step that the call named in its
  // text stands for ("socket: ...", "setsockopt: ...", "bind: ..."); so one of a "socket"
  // call that is denied is the socket refused for lack of privilege.
  std::map<std::string, Error> failListen;
  // Called with each socket right after it was opened, before the cycle uses it.
  std::function<void(FakeSocket&)> onOpen;

  Error Listen(const platform::SocketSpec& spec, const platform::ListenOptions& options,
               std::unique_ptr<platform::ICMPSocket>* socket, platform::OpenStep* failed) override {
    socket->reset();
    *failed = platform::OpenStep::kNone;
    const std::string network = platform::networkText(spec);
    std::lock_guard<std::mutex> lock(mu_);
    listens_.push_back(network);
    options_.push_back(options);
    auto it = failListen.find(network);
    if (it != failListen.end()) {
      *failed = stepOf(it->second);
      return it->second;
    }
    const bool v4 = spec.family == platform::Family::kIPv4;
    auto sock = std::make_shared<FakeSocket>(
        network, options.address.empty() ? (v4 ? "0.0.0.0" : "::") : options.address);
    if (onOpen) onOpen(*sock);
    opened_.push_back(sock);
    *socket = std::make_unique<ProxySocket>(sock);
    return Error();
  }
  std::vector<std::string> listens() {
    std::lock_guard<std::mutex> lock(mu_);
    return listens_;
  }
  // The options of each opening, in order.
  std::vector<platform::ListenOptions> options() {
    std::lock_guard<std::mutex> lock(mu_);
    return options_;
  }
  // Every socket opened so far, in order.
  std::vector<std::shared_ptr<FakeSocket>> opened() {
    std::lock_guard<std::mutex> lock(mu_);
    return opened_;
  }

 private:
  static platform::OpenStep stepOf(const Error& err) {
    for (auto [call, step] : {std::pair{"socket: ", platform::OpenStep::kSocket},
                              std::pair{"setsockopt: ", platform::OpenStep::kOption},
                              std::pair{"bind: ", platform::OpenStep::kBind}}) {
      if (err.Text().rfind(call, 0) == 0) return step;
    }
    return platform::OpenStep::kAddress;
  }

  std::mutex mu_;
  std::vector<std::string> listens_;
  std::vector<platform::ListenOptions> options_;
  std::vector<std::shared_ptr<FakeSocket>> opened_;
};

inline void useNet(Pinger& p, platform::Net* net) { internal::stateOf(p).net = net; }

// The base of the tests that run whole cycles on fake sockets: a Pinger that opens its
// sockets on |net|, with a wait window of |maxRTT|.
struct PingerOnFakeNet : ::testing::Test {
  FakeNet net;
  std::unique_ptr<Pinger> p = NewPinger();

  explicit PingerOnFakeNet(Duration maxRTT) {
    useNet(*p, &net);
    p->MaxRTT = maxRTT;
  }
};

// Answers every request on |s| like a peer would: the same message with the reply type,
// changed by |edit| when given, |copies| times.
inline void answerRequests(FakeSocket& s, int copies = 1,
                           std::function<void(std::vector<std::uint8_t>&)> edit = nullptr) {
  s.onWrite = [copies, edit](FakeSocket& self, const std::vector<std::uint8_t>& msg,
                             const IPAddress& dst) {
    std::vector<std::uint8_t> reply = msg;
    reply[0] = msg[0] == 8 ? 0 : 129;
    if (edit) edit(reply);
    for (int i = 0; i < copies; ++i) self.Deliver(reply, dst);
  };
}

}  // namespace echoround::testutil

#endif  // ECHOROUND_TESTS_FAKE_NET_H_
