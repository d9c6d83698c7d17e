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
#include <vector>

#include "echoround/pinger_internal.h"
#include "echoround/platform/icmp_socket.h"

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

  // Hands a datagram (already without IPv4 header) from |from| to the next read.
  void Deliver(std::vector<std::uint8_t> bytes, IPAddress from) {
    std::lock_guard<std::mutex> lock(mu_);
    reads_.push_back({std::move(bytes), std::move(from), Error()});
    cv_.notify_all();
  }
  // Makes the next read fail with |err| ("recvfrom: ...").
  void FailRead(Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    reads_.push_back({{}, {}, std::move(err)});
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

  int WriteTo(const std::uint8_t* msg, std::size_t len, const IPAddress& dst,
              std::size_t /*lane*/) override {
    int attempt;
    {
      std::lock_guard<std::mutex> lock(mu_);
      attempt = attempts_++;
    }
    const int err = writeResult ? writeResult(dst, attempt) : 0;
    if (err != 0) return err;
    std::vector<std::uint8_t> copy(msg, msg + len);
    if (identifier >= 0 && copy.size() >= 8) {
      copy[4] = static_cast<std::uint8_t>(identifier >> 8);
      copy[5] = static_cast<std::uint8_t>(identifier);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      sent_.push_back({copy, dst});
    }
    if (onWrite) onWrite(*this, copy, dst);
    return 0;
  }
  Error SetReadDeadline(platform::MonoTime deadline) override {
    std::lock_guard<std::mutex> lock(mu_);
    deadline_ = deadline;
    return Error();
  }
  void Interrupt() override {
    std::lock_guard<std::mutex> lock(mu_);
    interrupted_ = true;
    cv_.notify_all();
  }
  platform::ReadResult ReadFrom(std::uint8_t* buf, std::size_t len) override {
    std::unique_lock<std::mutex> lock(mu_);
    const auto deadline = deadline_;
    while (reads_.empty()) {
      if (interrupted_ ||
          (cv_.wait_until(lock, deadline) == std::cv_status::timeout && reads_.empty())) {
        platform::ReadResult r;
        r.timeout = true;
        return r;
      }
    }
    Read next = std::move(reads_.front());
    reads_.pop_front();
    platform::ReadResult r;
    if (next.err) {
      r.err = next.err;
      return r;
    }
    r.n = std::min(len, next.bytes.size());
    std::copy(next.bytes.begin(), next.bytes.begin() + static_cast<std::ptrdiff_t>(r.n), buf);
    r.from = std::move(next.from);
    return r;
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
  struct Read {
    std::vector<std::uint8_t> bytes;
    IPAddress from;
    Error err;
  };
  const std::string network_;
  const std::string local_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Read> reads_;
  std::vector<SentDatagram> sent_;
  int attempts_ = 0;
  bool closed_ = false;
  bool interrupted_ = false;
  platform::MonoTime deadline_ = platform::MonoTime::max();
};

// Forwards to a FakeSocket that the FakeNet keeps, so a test can look at a socket after
// the cycle that used it has ended.
class ProxySocket final : public platform::ICMPSocket {
 public:
  explicit ProxySocket(std::shared_ptr<FakeSocket> s) : s_(std::move(s)) {}
  int WriteTo(const std::uint8_t* msg, std::size_t len, const IPAddress& dst,
              std::size_t lane) override {
    return s_->WriteTo(msg, len, dst, lane);
  }
  Error SetReadDeadline(platform::MonoTime d) override { return s_->SetReadDeadline(d); }
  platform::ReadResult ReadFrom(std::uint8_t* buf, std::size_t len) override {
    return s_->ReadFrom(buf, len);
  }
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
  // network text -> error of its opening; one of a "socket" call that is denied counts
  // as the socket refused for lack of privilege.
  std::map<std::string, Error> failListen;
  // Called with each socket right after it was opened, before the cycle uses it.
  std::function<void(FakeSocket&)> onOpen;

  platform::ListenResult Listen(const std::string& network,
                                const platform::ListenOptions& options) override {
    platform::ListenResult r;
    std::lock_guard<std::mutex> lock(mu_);
    listens_.push_back(network);
    options_.push_back(options);
    auto it = failListen.find(network);
    if (it != failListen.end()) {
      r.err = it->second;
      r.socketRefused = r.err.IsPermissionDenied() && r.err.Text().rfind("socket: ", 0) == 0;
      return r;
    }
    const bool v4 = network == platform::kNetworkIPv4 || network == platform::kNetworkUDP4;
    auto sock = std::make_shared<FakeSocket>(
        network, options.address.empty() ? (v4 ? "0.0.0.0" : "::") : options.address);
    if (onOpen) onOpen(*sock);
    opened_.push_back(sock);
    r.socket = std::make_unique<ProxySocket>(sock);
    return r;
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
  std::mutex mu_;
  std::vector<std::string> listens_;
  std::vector<platform::ListenOptions> options_;
  std::vector<std::shared_ptr<FakeSocket>> opened_;
};

inline void useNet(Pinger& p, platform::Net* net) { internal::stateOf(p).net = net; }

// Answers every request on |s| like a peer would: the same message with the reply type,
// as a 512-byte read buffer, changed by |edit| when given, |copies| times.
inline void answerRequests(FakeSocket& s, int copies = 1,
                           std::function<void(std::vector<std::uint8_t>&)> edit = nullptr) {
  s.onWrite = [copies, edit](FakeSocket& self, const std::vector<std::uint8_t>& msg,
                             const IPAddress& dst) {
    std::vector<std::uint8_t> reply(internal::kRecvBufferSize, 0);
    std::copy(msg.begin(), msg.end(), reply.begin());
    reply[0] = msg[0] == 8 ? 0 : 129;
    if (edit) edit(reply);
    for (int i = 0; i < copies; ++i) self.Deliver(reply, dst);
  };
}

}  // namespace echoround::testutil

#endif  // ECHOROUND_TESTS_FAKE_NET_H_
