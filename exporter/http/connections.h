// The HTTP server's connections: who may connect, and how long a connection may take.
//
// One client (an IPv4 address, or an IPv6 /64) holds at most |perClient| connections, and
// the last |reserved| of |maxConnections| go only to a client that holds none yet, so a
// single client never shuts the others out. When all are taken, a client that holds
// none yet gets the place of the connection that has waited longest without sending
// complete request headers (since it was accepted, or kept alive since its last
// request), which is closed: many clients that each hold a connection or two and send
// nothing cannot shut a newcomer out either. Each connection has absolute deadlines, not
// reset by a trickle of bytes: its first request's headers within |headerTimeout| of
// the accept, each later request's within |idleTimeout| of the one before, and a
// request's whole exchange (the reply sent) within |requestTimeout| of its headers. A
// watchdog thread shuts down the socket of a connection past its deadline. Refused, cut
// and displaced connections are logged at most once per |logInterval|, with their counts.
#ifndef ECHOROUND_EXPORTER_HTTP_CONNECTIONS_H_
#define ECHOROUND_EXPORTER_HTTP_CONNECTIONS_H_

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exporter/base/mutex.h"

namespace echoround::exporter {

// At most this many displaced connections may wait for their threads to close them; a
// newcomer beyond is refused. The HTTP library's own limit is a little above the
// table's, and the displaced ones count there until they are closed.
constexpr unsigned kMaxDisplacing = 4;

struct ConnectionLimits {
  unsigned maxConnections = 64;
  unsigned perClient = 8;
  unsigned reserved = 16;
  std::chrono::milliseconds headerTimeout{10'000};
  std::chrono::milliseconds requestTimeout{60'000};
  std::chrono::milliseconds idleTimeout{60'000};
  std::chrono::milliseconds logInterval{10'000};
  // How long an admitted connection holds its place before it has started.
  std::chrono::milliseconds admittedHold{5'000};
};

// The client an address belongs to: the IPv4 address text (also for an IPv4-mapped IPv6
// address), the first 64 bits of an IPv6 address as "2001:db8:1:2::/64".
std::string clientKey(const sockaddr* addr, socklen_t len);

enum class Admission { kAdmit, kClientLimit, kFull };

// Whether one more connection of a client that holds |ofClient| of the |total| open
// connections is admitted.
Admission admission(const ConnectionLimits& limits, unsigned total, unsigned ofClient);

class ConnectionTable {
 public:
  struct Conn;

  // Starts the watchdog thread.
  explicit ConnectionTable(ConnectionLimits limits);
  ~ConnectionTable();  // Stops the watchdog; every connection must have closed.
  ConnectionTable(const ConnectionTable&) = delete;  // Owns a thread.
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  const ConnectionLimits& limits() const { return limits_; }

  // Decides on a connection from |addr| before it is set up, closing another one to make
  // room for a new client when the table is full; counts and logs a refusal. An admitted
  // connection holds its place from here on, so that the listening threads of several
  // sockets, each admitting its own connections, share the limits exactly. A place that
  // no Started() takes up (the server could not set the connection up) is given back
  // after |admittedHold|.
  bool Admit(const sockaddr* addr, socklen_t len) EXCLUDES(mu_);
  // A connection on socket |fd| from |addr|, in the place its Admit() held; the table
  // keeps a descriptor of its own for the socket until Closed().
  Conn* Started(int fd, const sockaddr* addr, socklen_t len) EXCLUDES(mu_);
  void RequestStarted(Conn* c) EXCLUDES(mu_);  // its headers are complete
  void RequestDone(Conn* c) EXCLUDES(mu_);     // its reply went out (or the request ended)
  void Closed(Conn* c) EXCLUDES(mu_);

 private:
  using Clock = std::chrono::steady_clock;
  // Connections refused or cut since the last line about them, by one of two reasons.
  struct Tally {
    Tally(const char* m, const char* r0, const char* r1) : msg(m), reasons{r0, r1} {}
    const char* msg;
    const char* reasons[2];
    std::uint64_t counts[2] = {0, 0};
    std::string lastClient;
    Clock::time_point logged{};
  };
  struct TallyLine {
    const Tally* kind = nullptr;
    std::uint64_t counts[2] = {0, 0};
    std::string lastClient;
  };
  // Counts one event; when a line is due, moves the counts into |line|.
  void note(Tally& t, int reason, const std::string& client, Clock::time_point now,
            TallyLine* line) REQUIRES(mu_);
  // Moves the counts into |line| when there are any and a line is due.
  void due(Tally& t, Clock::time_point now, TallyLine* line) REQUIRES(mu_);
  static void log(const TallyLine& line);
  void watch() EXCLUDES(mu_);
  // The earliest time the watchdog has something to do: the first deadline of a
  // connection not cut yet, or when a held-back log line is due; max() when none.
  Clock::time_point nextDue() const REQUIRES(mu_);
  // Wakes the watchdog when |due| comes before the time it sleeps until.
  void wakeFor(Clock::time_point due) REQUIRES(mu_);
  // One pass of the watchdog, after it slept until nextDue() or was woken: marks the
  // connections past their deadline, returns them, and the log lines that are due. False
  // when stopping.
  bool collect(std::vector<std::shared_ptr<Conn>>* past, TallyLine* refusedLine,
               TallyLine* cutLine, TallyLine* displacedLine) EXCLUDES(mu_);
  // The connection that has waited longest for request headers, since it was accepted
  // or since its last request ended; null when every one is in a request or cut.
  std::shared_ptr<Conn> longestWaiting() REQUIRES(mu_);

  // Admitted connections not started yet: their client and when they were admitted.
  struct Admitted {
    std::string client;
    Clock::time_point at;
  };
  // Gives back the places of admitted connections that never started.
  void expireAdmitted(Clock::time_point now) REQUIRES(mu_);

  const ConnectionLimits limits_;
  // No socket call or log write runs with mu_ held. It also guards the fields of each
  // Conn in conns_ that change (deadline, inRequest, cut).
  Mutex mu_;
  CondVar wake_;
  bool stop_ GUARDED_BY(mu_) = false;
  // What the watchdog sleeps until (max(): until woken), min() while it is awake.
  Clock::time_point sleepsUntil_ GUARDED_BY(mu_) = Clock::time_point::min();
  std::map<Conn*, std::shared_ptr<Conn>> conns_ GUARDED_BY(mu_);
  std::map<std::string, unsigned> perClient_ GUARDED_BY(mu_);  // admitted ones too
  std::vector<Admitted> admitted_ GUARDED_BY(mu_);
  unsigned displacing_ GUARDED_BY(mu_) = 0;  // displaced connections not closed yet
  Tally refused_ GUARDED_BY(mu_){"connections refused", "client_limit", "full"};
  Tally cut_ GUARDED_BY(mu_){"connections cut at their deadline", "headers", "request"};
  Tally displaced_ GUARDED_BY(mu_){"connections closed for new clients", "headers", "idle"};
  std::thread watchdog_;
};

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_HTTP_CONNECTIONS_H_
