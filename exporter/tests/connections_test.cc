#include "exporter/http/connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace echoround::exporter {
namespace {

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
  EXPECT_EQ(keyOf("::ffff:192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(keyOf("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(keyOf("2001:db8:1:2:ffff::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(keyOf("::1"), "::/64");
}

TEST(Admission, PerClientLimitAndRoomForNewClients) {
  ConnectionLimits l;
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
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

TEST(ConnectionTable, CutsAConnectionAtItsHeaderDeadlineButNotOneInARequest) {
  ConnectionLimits l;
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
  table.RequestStarted(b);
  // A byte now and then does not move the deadline.
  ASSERT_EQ(::write(waiting[1], "G", 1), 1);
  EXPECT_TRUE(endsWithin(waiting[1], 10'000));
  EXPECT_FALSE(endsWithin(busy[1], 300));
  table.Closed(a);
  table.Closed(b);
  for (int fd : {waiting[0], waiting[1], busy[0], busy[1]}) ::close(fd);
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

}  // namespace
}  // namespace echoround::exporter
