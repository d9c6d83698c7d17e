// What the kernel side of a small cycle costs on this machine, with no library around it:
// the bare system calls of three loops, one round a second, and the CPU time (user plus
// system) they spend a second. It shows the floor under the exporter's figure next to
// ping's: a cycle opens its socket, waits out its window and closes the socket, then
// sleeps until the next start, so it wakes twice a second where ping wakes once.
//
//   syscall_floor MODE SECONDS [WINDOW_MS]
//
// MODE is one of
//   wake   sleep one second, SECONDS times: what a wake-up costs;
//   ping   one raw ICMP socket kept open (echo replies only, SO_TIMESTAMP); each second
//          send an echo request to 127.0.0.1, read its reply, then wait for the next
//          second in a read with a timeout, as iputils ping does;
//   cycle  each second: open a raw ICMP socket as a cycle does (SO_BROADCAST, the echo
//          reply filter, software stamps, bound to the any address), send one request,
//          read its transmit stamp and its reply, wait until the window's end (WINDOW_MS,
//          default 500), close the socket, and sleep until the next second;
//   kept   the same with one socket opened once and kept: what the socket's opening and
//          closing cost a cycle;
//   early  the same as cycle with the window ended as soon as the reply is in: what the
//          second wake-up costs.
//
// Run it as root in a network namespace of its own with loopback up (a raw socket sees
// every echo reply of its namespace). Prints one JSON object: the mode and the CPU
// microseconds a second.
#include <linux/icmp.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::int64_t nsOf(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

timespec spanOf(std::int64_t ns) {
  if (ns < 0) ns = 0;
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

void sleepUntil(std::int64_t monoNs) {
  const timespec at = spanOf(monoNs);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
  }
}

// An echo request with identifier |id| and sequence number |seq|, with its checksum.
void echoRequest(std::uint8_t (&pkt)[16], std::uint16_t id, std::uint16_t seq) {
  std::memset(pkt, 0, sizeof pkt);
  pkt[0] = 8;
  pkt[4] = static_cast<std::uint8_t>(id >> 8);
  pkt[5] = static_cast<std::uint8_t>(id);
  pkt[6] = static_cast<std::uint8_t>(seq >> 8);
  pkt[7] = static_cast<std::uint8_t>(seq);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < sizeof pkt; i += 2) sum += (pkt[i] << 8) | pkt[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const std::uint16_t check = static_cast<std::uint16_t>(~sum);
  pkt[2] = static_cast<std::uint8_t>(check >> 8);
  pkt[3] = static_cast<std::uint8_t>(check);
}

int rawSocket() {
  const int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (s < 0) {
    std::perror("socket");
    std::exit(1);
  }
  icmp_filter filter{~(1u << ICMP_ECHOREPLY)};
  setsockopt(s, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
  return s;
}

const sockaddr_in kLoopback = [] {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}();

void sendEcho(int s, int seq) {
  std::uint8_t pkt[16];
  echoRequest(pkt, 0x4242, static_cast<std::uint16_t>(seq));
  sendto(s, pkt, sizeof pkt, 0, reinterpret_cast<const sockaddr*>(&kLoopback), sizeof kLoopback);
}

// Room for one datagram and its control messages, and the header that reads into it.
struct ReadRoom {
  char buf[512];
  char control[256];
  iovec iov{buf, sizeof buf};
  msghdr msg{};

  ReadRoom() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
  }
  ReadRoom(const ReadRoom&) = delete;
  ReadRoom& operator=(const ReadRoom&) = delete;

  void read(int s, int flags) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    recvmsg(s, &msg, flags);
  }
};

void pingRound(int s, int seq, std::int64_t nextMono) {
  ReadRoom room;
  sendEcho(s, seq);
  room.read(s, 0);
  // The wait for the next second, in a read with a timeout.
  const std::int64_t left = nextMono - nsOf(CLOCK_MONOTONIC);
  timeval tv{static_cast<time_t>(left > 0 ? left / 1000000000 : 0),
             static_cast<suseconds_t>(left > 0 ? (left % 1000000000) / 1000 : 1)};
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  room.read(s, 0);
}

int cycleSocket() {
  const int s = rawSocket();
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  const int stamps = SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE |
                     SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
  setsockopt(s, SOL_SOCKET, SO_TIMESTAMPING, &stamps, sizeof stamps);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  return s;
}

// One cycle's round on |kept| (or, when it is -1, on a socket of its own); with |early|
// the window ends once the reply is in.
void cycleRound(int kept, bool early, int seq, std::int64_t windowNs, std::int64_t nextMono) {
  const std::int64_t start = nsOf(CLOCK_MONOTONIC);
  const int s = kept >= 0 ? kept : cycleSocket();
  sendEcho(s, seq);
  ReadRoom room;
  room.read(s, MSG_ERRQUEUE | MSG_DONTWAIT);
  room.read(s, MSG_DONTWAIT);
  if (!early) {
    const timespec window = spanOf(start + windowNs - nsOf(CLOCK_MONOTONIC));
    pollfd p{s, POLLIN, 0};
    ppoll(&p, 1, &window, nullptr);
  }
  if (kept < 0) close(s);
  sleepUntil(nextMono);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: syscall_floor wake|ping|cycle|kept|early SECONDS [WINDOW_MS]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const int seconds = std::atoi(argv[2]);
  const std::int64_t windowNs = (argc > 3 ? std::atoll(argv[3]) : 500) * 1000000;
  if (seconds <= 0 || (mode != "wake" && mode != "ping" && mode != "cycle" && mode != "kept" &&
                       mode != "early")) {
    std::fprintf(stderr, "syscall_floor: bad arguments\n");
    return 2;
  }
  int pingSocket = -1;
  if (mode == "ping") {
    pingSocket = rawSocket();
    const int on = 1;
    setsockopt(pingSocket, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    // The first round's read of its reply waits at most a second, as every later one.
    const timeval second{1, 0};
    setsockopt(pingSocket, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
  }
  const int kept = mode == "kept" ? cycleSocket() : -1;
  const bool early = mode == "early";
  const auto round = [&](int i, std::int64_t nextMono) {
    if (mode == "ping") pingRound(pingSocket, i, nextMono);
    if (mode == "wake") sleepUntil(nextMono);
    if (mode == "cycle" || mode == "kept" || mode == "early") {
      cycleRound(kept, early, i, windowNs, nextMono);
    }
  };
  // One round first, so that the figure has no start-up in it.
  std::int64_t next = nsOf(CLOCK_MONOTONIC) + 1000000000;
  round(0, next);
  const std::int64_t cpu0 = nsOf(CLOCK_PROCESS_CPUTIME_ID);
  for (int i = 1; i <= seconds; ++i) {
    next += 1000000000;
    round(i, next);
  }
  const double perSecondUs =
      static_cast<double>(nsOf(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / 1e3 / seconds;
  std::printf("{\"mode\": \"%s\", \"seconds\": %d, \"cpu_us_per_second\": %.1f}\n", mode.c_str(),
              seconds, perSecondUs);
  return 0;
}
