// The connection table: admission per client, the deadlines of each connection and
// the watchdog thread that cuts those past theirs.
#include "exporter/http/connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "exporter/base/logfmt.h"

namespace echoround::exporter {

// One connection. Its fields but |fd| are guarded by the table's mutex.
struct ConnectionTable::Conn {
  std::string client;
  int fd = -1;  // the table's own descriptor of the socket, closed with the last reference
  bool inRequest = false;
  bool served = false;     // a request of it has ended
  bool cut = false;        // its socket is (being) shut down
  bool displaced = false;  // cut to make room for a new client
  Clock::time_point deadline;
  Clock::time_point waitingSince;  // accepted, or its last request ended
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};

std::string clientKey(const sockaddr* addr, socklen_t len) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in sin;
    std::memcpy(&sin, addr, sizeof sin);
    inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
    return text;
  }
  if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, addr, sizeof sin6);
    in6_addr a = sin6.sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
      return text;
    }
    // One host of IPv6 commonly has a whole /64 to choose its addresses from.
    std::memset(a.s6_addr + 8, 0, 8);
    inet_ntop(AF_INET6, &a, text, sizeof text);
    return std::string(text) + "/64";
  }
  return "unknown";
}

Admission admission(const ConnectionLimits& limits, unsigned total, unsigned ofClient) {
  if (total >= limits.maxConnections) return Admission::kFull;
  if (ofClient >= limits.perClient) return Admission::kClientLimit;
  const unsigned shared =
      limits.maxConnections > limits.reserved ? limits.maxConnections - limits.reserved : 0;
  if (ofClient > 0 && total >= shared) return Admission::kFull;
  return Admission::kAdmit;
}

ConnectionTable::ConnectionTable(ConnectionLimits limits) : limits_(limits) {
  watchdog_ = std::thread([this] { watch(); });
}

ConnectionTable::~ConnectionTable() {
  {
    MutexLock lock(&mu_);
    stop_ = true;
  }
  wake_.SignalAll();
  watchdog_.join();
  TallyLine a, b, c;
  {
    MutexLock lock(&mu_);
    refused_.logged = cut_.logged = displaced_.logged = Clock::time_point{};  // what is left is due now
    due(refused_, Clock::now(), &a);
    due(cut_, Clock::now(), &b);
    due(displaced_, Clock::now(), &c);
  }
  log(a);
  log(b);
  log(c);
}

void ConnectionTable::note(Tally& t, int reason, const std::string& client,
                           Clock::time_point now, TallyLine* line) {
  ++t.counts[reason];
  t.lastClient = client;
  due(t, now, line);
  if (t.counts[0] + t.counts[1] > 0) wakeFor(t.logged + limits_.logInterval);
}

void ConnectionTable::due(Tally& t, Clock::time_point now, TallyLine* line) {
  if (t.counts[0] + t.counts[1] == 0) return;
  if (t.logged != Clock::time_point{} && now - t.logged < limits_.logInterval) return;
  line->kind = &t;
  for (int i = 0; i < 2; ++i) {
    line->counts[i] = t.counts[i];
    t.counts[i] = 0;
  }
  line->lastClient = std::move(t.lastClient);
  t.lastClient.clear();
  t.logged = now;
}

void ConnectionTable::log(const TallyLine& line) {
  if (line.kind == nullptr) return;
  logMessage(LogLevel::kWarn, line.kind->msg,
             {{"count", std::to_string(line.counts[0] + line.counts[1])},
              {line.kind->reasons[0], std::to_string(line.counts[0])},
              {line.kind->reasons[1], std::to_string(line.counts[1])},
              {"last_client", line.lastClient}});
}

std::shared_ptr<ConnectionTable::Conn> ConnectionTable::longestWaiting() {
  std::shared_ptr<Conn> best;
  for (const auto& [raw, c] : conns_) {
    if (c->inRequest || c->cut) continue;
    // The newest connections go last: a client that just connected has had no time yet
    // to send its headers.
    if (!best || c->waitingSince < best->waitingSince) best = c;
  }
  return best;
}

bool ConnectionTable::Admit(const sockaddr* addr, socklen_t len) {
  const std::string client = clientKey(addr, len);
  TallyLine line;
  std::shared_ptr<Conn> displaced;
  bool ok = false;
  {
    MutexLock lock(&mu_);
    const auto it = perClient_.find(client);
    const unsigned ofClient = it == perClient_.end() ? 0 : it->second;
    // Displaced connections are gone as far as admission goes; admitted ones that have
    // not started yet are there.
    const unsigned open =
        static_cast<unsigned>(conns_.size() + admitted_.size()) - displacing_;
    Admission a = admission(limits_, open, ofClient);
    if (a == Admission::kFull && ofClient == 0 && displacing_ < kMaxDisplacing) {
      displaced = longestWaiting();
      if (displaced) {
        displaced->cut = displaced->displaced = true;
        ++displacing_;
        note(displaced_, displaced->served ? 1 : 0, displaced->client, Clock::now(), &line);
        a = Admission::kAdmit;
      }
    }
    ok = a == Admission::kAdmit;
    if (ok) {
      ++perClient_[client];
      admitted_.push_back({client, Clock::now()});
      wakeFor(admitted_.back().at + limits_.admittedHold);
    } else {
      note(refused_, a == Admission::kClientLimit ? 0 : 1, client, Clock::now(), &line);
    }
  }
  // Its thread sees the end of the stream and closes it.
  if (displaced && displaced->fd >= 0) ::shutdown(displaced->fd, SHUT_RDWR);
  log(line);
  return ok;
}

ConnectionTable::Conn* ConnectionTable::Started(int fd, const sockaddr* addr, socklen_t len) {
  auto c = std::make_shared<Conn>();
  c->client = clientKey(addr, len);
  c->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  c->deadline = Clock::now() + limits_.headerTimeout;
  c->waitingSince = Clock::now();
  MutexLock lock(&mu_);
  // The place its Admit() held, the oldest of its client's; none when that place was
  // given back meanwhile.
  const auto held = std::find_if(admitted_.begin(), admitted_.end(),
                                 [&](const Admitted& a) { return a.client == c->client; });
  if (held != admitted_.end()) {
    admitted_.erase(held);
  } else {
    ++perClient_[c->client];
  }
  wakeFor(c->deadline);
  Conn* raw = c.get();
  conns_.emplace(raw, std::move(c));
  return raw;
}

void ConnectionTable::expireAdmitted(Clock::time_point now) {
  for (auto it = admitted_.begin(); it != admitted_.end();) {
    if (now - it->at < limits_.admittedHold) {
      ++it;
      continue;
    }
    const auto pc = perClient_.find(it->client);
    if (pc != perClient_.end() && --pc->second == 0) perClient_.erase(pc);
    it = admitted_.erase(it);
  }
}

void ConnectionTable::RequestStarted(Conn* c) {
  MutexLock lock(&mu_);
  c->inRequest = true;
  c->deadline = Clock::now() + limits_.requestTimeout;
  wakeFor(c->deadline);
}

void ConnectionTable::RequestDone(Conn* c) {
  MutexLock lock(&mu_);
  c->inRequest = false;
  c->served = true;
  c->waitingSince = Clock::now();
  c->deadline = c->waitingSince + limits_.idleTimeout;
  wakeFor(c->deadline);
}

void ConnectionTable::Closed(Conn* c) {
  std::shared_ptr<Conn> last;  // closed outside the lock
  MutexLock lock(&mu_);
  const auto it = conns_.find(c);
  if (it == conns_.end()) return;
  last = std::move(it->second);
  conns_.erase(it);
  if (last->displaced) --displacing_;
  const auto pc = perClient_.find(last->client);
  if (pc != perClient_.end() && --pc->second == 0) perClient_.erase(pc);
}

ConnectionTable::Clock::time_point ConnectionTable::nextDue() const {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [raw, c] : conns_)
    if (!c->cut) next = std::min(next, c->deadline);
  for (const Tally* t : {&refused_, &cut_, &displaced_})
    if (t->counts[0] + t->counts[1] > 0) next = std::min(next, t->logged + limits_.logInterval);
  for (const Admitted& a : admitted_) next = std::min(next, a.at + limits_.admittedHold);
  return next;
}

void ConnectionTable::wakeFor(Clock::time_point due) {
  if (due < sleepsUntil_) wake_.Signal();
}

bool ConnectionTable::collect(std::vector<std::shared_ptr<Conn>>* past, TallyLine* refusedLine,
                              TallyLine* cutLine, TallyLine* displacedLine) {
  MutexLock lock(&mu_);
  if (!stop_) {
    // Until the first deadline or log line that is due, or for good while there is none:
    // an idle server's watchdog does not wake. Whatever sets an earlier due time wakes it.
    sleepsUntil_ = nextDue();
    if (sleepsUntil_ == Clock::time_point::max()) {
      wake_.Wait(&mu_);
    } else {
      wake_.WaitUntil(&mu_, sleepsUntil_);
    }
    sleepsUntil_ = Clock::time_point::min();  // awake: it looks at everything next
  }
  if (stop_) return false;
  const Clock::time_point now = Clock::now();
  expireAdmitted(now);
  for (auto& [raw, c] : conns_) {
    if (c->cut || now < c->deadline) continue;
    c->cut = true;
    note(cut_, c->inRequest ? 1 : 0, c->client, now, cutLine);
    past->push_back(c);
  }
  due(refused_, now, refusedLine);
  due(cut_, now, cutLine);
  due(displaced_, now, displacedLine);
  return true;
}

void ConnectionTable::watch() {
  for (;;) {
    std::vector<std::shared_ptr<Conn>> past;
    TallyLine refusedLine, cutLine, displacedLine;
    if (!collect(&past, &refusedLine, &cutLine, &displacedLine)) return;
    // Shutting the socket down ends the connection thread's wait with an error or an
    // end of file; the server then closes the connection.
    for (const auto& c : past)
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    log(refusedLine);
    log(cutLine);
    log(displacedLine);
  }
}

}  // namespace echoround::exporter
