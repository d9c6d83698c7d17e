#include "exporter/http/connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace echoround::exporter {
namespace {

// A colon selects IPv6. The storage starts zeroed, so the port and scope are 0, and the text must
// be a numeric address, as no name is looked up.
sockaddr_storage address(const char* text) {
  sockaddr_storage ss{};
  if (std::strchr(text, ':') != nullptr) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &sin6->sin6_addr);
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, text, &sin->sin_addr);
  }
  return ss;
}

std::string keyOf(const char* text) {
  const sockaddr_storage ss = address(text);
  return clientKey(reinterpret_cast<const sockaddr*>(&ss), sizeof ss);
}

TEST(ClientKey, IPv4AddressOrIPv6Slash64) {
  EXPECT_EQ(keyOf("127.0.0.2"), "127.0.0.2");
  // An IPv4-mapped address gets the plain IPv4 key, so a client counts as one however its address
  // arrives.
  EXPECT_EQ(keyOf("::ffff:192.0.2.7"), "192.0.2.7");
  // This address and the next differ in their low 64 bits alone and share a key.
  EXPECT_EQ(keyOf("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(keyOf("2001:db8:1:2:ffff::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(keyOf("::1"), "::/64");
}

TEST(Admission, PerClientLimitAndRoomForNewClients) {
  ConnectionLimits l;
  // With 10 slots and 4 reserved, a client that already has a connection is refused from a total
  // of 6 (10 - 4), while a new one gets in up to 9.
  l.maxConnections = 10;
  l.perClient = 3;
  l.reserved = 4;
  struct Case {
    unsigned total, ofClient;
    Admission want;
  } cases[] = {
      {0, 0, Admission::kAdmit},       {5, 2, Admission::kAdmit},
      {5, 3, Admission::kClientLimit},  // a client's own limit
      {6, 1, Admission::kFull},         // the last four slots: for clients without one
      {6, 0, Admission::kAdmit},       {9, 0, Admission::kAdmit},
      {10, 0, Admission::kFull},        // the total
  };
  for (const Case& c : cases)
    EXPECT_EQ(admission(l, c.total, c.ofClient), c.want) << c.total << " " << c.ofClient;
}

// True when the peer of |fd| sees the connection end within |ms|.
bool endsWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  char c;
  // Zero from recv means end of stream; a waiting byte would give 1 and so false.
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

TEST(ConnectionTable, CutsAConnectionAtItsHeaderDeadlineButNotOneInARequest) {
  ConnectionLimits l;
  // 100 ms ends well inside the 10 s wait below, and the 60 s request limit lies far beyond the
  // 300 ms one.
  l.headerTimeout = std::chrono::milliseconds(100);
  l.requestTimeout = std::chrono::milliseconds(60'000);
  l.logInterval = std::chrono::milliseconds(0);
  ConnectionTable table(l);
  int waiting[2], busy[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, waiting), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, busy), 0);
  const sockaddr_storage from = address("127.0.0.2");
  const auto* sa = reinterpret_cast<const sockaddr*>(&from);
  ASSERT_TRUE(table.Admit(sa, sizeof from));
  ConnectionTable::Conn* a = table.Started(waiting[0], sa, sizeof from);
  ASSERT_TRUE(table.Admit(sa, sizeof from));
  ConnectionTable::Conn* b = table.Started(busy[0], sa, sizeof from);
  // From here the request timeout applies to b instead of the header deadline.
  table.RequestStarted(b);
  // A byte now and then does not move the deadline.
  ASSERT_EQ(::write(waiting[1], "G", 1), 1);
  EXPECT_TRUE(endsWithin(waiting[1], 10'000));
  EXPECT_FALSE(endsWithin(busy[1], 300));
  table.Closed(a);
  table.Closed(b);
  for (int fd : {waiting[0], waiting[1], busy[0], busy[1]}) ::close(fd);
}

// The watchdog sleeps until the first deadline there is; a deadline set earlier than that
// (a kept-alive connection's short idle time after a long request time) is still kept.
TEST(ConnectionTable, CutsAtADeadlineEarlierThanTheOneTheWatchdogSleepsUntil) {
  ConnectionLimits l;
  l.headerTimeout = std::chrono::milliseconds(60'000);
  l.requestTimeout = std::chrono::milliseconds(60'000);
  l.idleTimeout = std::chrono::milliseconds(100);
  l.logInterval = std::chrono::milliseconds(0);
  ConnectionTable table(l);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const sockaddr_storage from = address("127.0.0.2");
  const auto* sa = reinterpret_cast<const sockaddr*>(&from);
  ASSERT_TRUE(table.Admit(sa, sizeof from));
  ConnectionTable::Conn* c = table.Started(fds[0], sa, sizeof from);
  table.RequestStarted(c);
  EXPECT_FALSE(endsWithin(fds[1], 300));
  table.RequestDone(c);
  EXPECT_TRUE(endsWithin(fds[1], 10'000));
  table.Closed(c);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ConnectionTable, CountsConnectionsPerClientUntilClosed) {
  ConnectionLimits l;
  l.perClient = 2;
  ConnectionTable table(l);
  const sockaddr_storage one = address("127.0.0.2"), other = address("127.0.0.3");
  const auto* a = reinterpret_cast<const sockaddr*>(&one);
  const auto* b = reinterpret_cast<const sockaddr*>(&other);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Both connections share one descriptor, as the count goes by calls of Started.
  ConnectionTable::Conn* first = table.Started(fds[0], a, sizeof one);
  ConnectionTable::Conn* second = table.Started(fds[0], a, sizeof one);
  EXPECT_FALSE(table.Admit(a, sizeof one));
  EXPECT_TRUE(table.Admit(b, sizeof other));
  table.Closed(first);
  EXPECT_TRUE(table.Admit(a, sizeof one));
  table.Closed(second);
  ::close(fds[0]);
  ::close(fds[1]);
}

// Several listening sockets admit connections on threads of their own, each calling
// Admit() and then Started(): a connection admitted on one counts against its client's
// share before it has started, so a client cannot get more by connecting to each socket
// at once; a place that no Started() takes up is given back after a while.
TEST(ConnectionTable, AnAdmittedConnectionHoldsItsPlaceUntilItStarts) {
  ConnectionLimits l;
  l.perClient = 2;
  l.admittedHold = std::chrono::milliseconds(300);
  l.logInterval = std::chrono::milliseconds(0);
  ConnectionTable table(l);
  const sockaddr_storage one = address("127.0.0.2");
  const auto* a = reinterpret_cast<const sockaddr*>(&one);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ASSERT_TRUE(table.Admit(a, sizeof one));   // on the first socket's thread
  ASSERT_TRUE(table.Admit(a, sizeof one));   // on the second's, before the first started
  EXPECT_FALSE(table.Admit(a, sizeof one));  // a third socket's thread
  ConnectionTable::Conn* first = table.Started(fds[0], a, sizeof one);
  EXPECT_FALSE(table.Admit(a, sizeof one));  // one started, one still held
  // The second never starts (its setup failed): its place comes back.
  bool again = false;
  for (int i = 0; i < 40 && !again; ++i) {
    ::usleep(50'000);
    again = table.Admit(a, sizeof one);
  }
  EXPECT_TRUE(again);
  table.Closed(first);
  ::close(fds[0]);
  ::close(fds[1]);
}

// A full table makes room for a client that holds no connection yet: the connection
// that has waited longest for request headers goes (since it was accepted, or since its
// last request), never one in a request; a client that holds one already is refused as
// before, and so is a newcomer while kMaxDisplacing displaced ones are still open.
TEST(ConnectionTable, AFullTableDisplacesTheLongestWaitingForANewClient) {
  ConnectionLimits l;
  l.maxConnections = 4;
  l.reserved = 0;
  l.logInterval = std::chrono::milliseconds(0);
  ConnectionTable table(l);
  struct Peer {
    sockaddr_storage from;
    int fds[2] = {-1, -1};
    ConnectionTable::Conn* conn = nullptr;
  };
  std::vector<Peer> peers(12);
  auto start = [&](std::size_t i) {
    Peer& p = peers[i];
    p.from = address(("127.0.1." + std::to_string(i + 1)).c_str());
    const auto* sa = reinterpret_cast<const sockaddr*>(&p.from);
    if (!table.Admit(sa, sizeof p.from)) return false;
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, p.fds), 0);
    p.conn = table.Started(p.fds[0], sa, sizeof p.from);
    return true;
  };
  // Whether peer |i| has seen its connection end (shut down by the table).
  auto ended = [&](std::size_t i) {
    pollfd p{peers[i].fds[1], POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  };
  ASSERT_TRUE(start(0));  // waits for its first headers
  ASSERT_TRUE(start(1));  // kept alive after a request
  table.RequestStarted(peers[1].conn);
  table.RequestDone(peers[1].conn);
  ASSERT_TRUE(start(2));  // in a request
  table.RequestStarted(peers[2].conn);
  ASSERT_TRUE(start(3));  // waits for its first headers, not as long as 0 and 1
  // A client that holds one already gets no other's place.
  const auto* again = reinterpret_cast<const sockaddr*>(&peers[3].from);
  EXPECT_FALSE(table.Admit(again, sizeof peers[3].from));

  const struct {
    std::size_t newcomer;
    std::size_t displaced;
  } kOrder[] = {{4, 0}, {5, 1}, {6, 3}, {7, 4}};
  std::set<std::size_t> gone;
  for (const auto& step : kOrder) {
    SCOPED_TRACE(step.newcomer);
    ASSERT_TRUE(start(step.newcomer));
    gone.insert(step.displaced);
    for (std::size_t i = 0; i <= step.newcomer; ++i) EXPECT_EQ(ended(i), gone.count(i) == 1) << i;
  }
  // Four displaced ones not closed by their threads yet: the next newcomer waits.
  EXPECT_FALSE(start(8));
  table.Closed(peers[0].conn);
  ASSERT_TRUE(start(9));
  EXPECT_TRUE(ended(5));
  for (Peer& p : peers) {
    if (p.conn != nullptr && &p != &peers[0]) table.Closed(p.conn);
    for (int fd : p.fds)
      if (fd >= 0) ::close(fd);
  }
}

}  // namespace
}  // namespace echoround::exporter
