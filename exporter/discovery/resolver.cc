// Name lookups through c-ares: many at once on one thread, each with a deadline, the
// channels that carry them, and what their outcomes read as.
#include "exporter/discovery/resolver.h"

#include <ares.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "exporter/base/bounded_file.h"
#include "exporter/base/text.h"

namespace echoround::exporter {
namespace {

using Clock = std::chrono::steady_clock;

// A Wait() without a wake-up descriptor looks for Wake() this often.
constexpr Millis kWakePoll{100};
// nsswitch.conf is a few lines; a larger file is no configuration of ours to read.
constexpr std::size_t kMaxNsswitchBytes = 64 << 10;
constexpr const char* kNsswitchPath = "/etc/nsswitch.conf";
// A wait for nothing in particular ends after this (and starts again).
constexpr Millis kLongestWait{60000};

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The reasons getaddrinfo(3) gives for the outcomes it shares with c-ares, so that a
// log or a map reads as it always did.
std::string reasonOf(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_EBADNAME:
      return "name or service not known";
    case ARES_ENODATA:
      return "no address associated with hostname";
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
      return "temporary failure in name resolution";
    case ARES_ENOMEM:
      return "memory allocation failure";
    default:
      return lowerFirst(ares_strerror(status));
  }
}

// "5s", "1500ms".
std::string millisText(Millis d) {
  const auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

// |sa| as the sockaddr of its family, |S| (copied: |sa| need not be aligned for it).
template <class S>
S sockaddrAs(const sockaddr* sa) {
  S out;
  std::memcpy(&out, sa, sizeof out);
  return out;
}

// The bytes of an in_addr or in6_addr, in network order.
template <class A>
std::vector<std::uint8_t> bytesOf(const A& a) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&a);
  return std::vector<std::uint8_t>(b, b + sizeof a);
}

std::shared_ptr<IPAddress> addressOf(const sockaddr* sa) {
  auto addr = std::make_shared<IPAddress>();
  if (sa->sa_family == AF_INET) {
    addr->ip = bytesOf(sockaddrAs<sockaddr_in>(sa).sin_addr);
    return addr;
  }
  if (sa->sa_family != AF_INET6) return nullptr;
  const auto sin6 = sockaddrAs<sockaddr_in6>(sa);
  addr->ip = bytesOf(sin6.sin6_addr);
  if (sin6.sin6_scope_id != 0) {
    char ifname[IF_NAMESIZE];
    addr->zone = if_indextoname(sin6.sin6_scope_id, ifname) != nullptr ? std::string(ifname)
                                                                       : std::to_string(sin6.sin6_scope_id);
  }
  return addr;
}

// The IPv4 and IPv6 addresses of |list| in its order, each once.
Resolved resolvedOf(const std::string& name, const ares_addrinfo* list) {
  Resolved r;
  for (const ares_addrinfo_node* n = list != nullptr ? list->nodes : nullptr; n != nullptr; n = n->ai_next) {
    if (n->ai_addr == nullptr) continue;
    std::shared_ptr<IPAddress> addr = addressOf(n->ai_addr);
    if (!addr) continue;
    const std::string text = addr->String();
    if (std::none_of(r.all.begin(), r.all.end(), [&](const auto& a) { return a->String() == text; }))
      r.all.push_back(std::move(addr));
  }
  if (!r.all.empty()) r.addr = r.all.front();
  if (!r.addr) r.error = "lookup " + name + ": no IPv4 or IPv6 address";
  return r;
}

// Whether the action list |list| (inside the brackets) makes a source's NOTFOUND end
// the lookup, starting from |returns|: "NOTFOUND=return", or "!STATUS=return" for
// another status.
bool notFoundReturns(std::string_view list, bool returns) {
  while (!list.empty()) {
    list = trimBlanks(list);
    std::size_t end = 0;
    while (end < list.size() && list[end] != ' ' && list[end] != '\t') ++end;
    std::string_view item = list.substr(0, end);
    list.remove_prefix(end);
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view status = item.substr(0, eq);
    const std::string_view action = item.substr(eq + 1);
    const bool negated = !status.empty() && status[0] == '!';
    if (negated) status.remove_prefix(1);
    const bool stop = equalsIgnoreCase(action, "return");
    if (!stop && !equalsIgnoreCase(action, "continue")) continue;  // "merge" joins nothing here
    if (equalsIgnoreCase(status, "notfound") != negated) returns = stop;
  }
  return returns;
}

Resolved failed(const std::string& name, const std::string& reason) {
  Resolved r;
  r.error = "lookup " + name + ": " + reason;
  return r;
}

}  // namespace

std::string hostsLookupOrder(std::string_view nsswitch) {
  std::string order;
  while (!nsswitch.empty()) {
    const std::size_t nl = nsswitch.find('\n');
    std::string_view line = nsswitch.substr(0, nl);
    nsswitch.remove_prefix(nl == std::string_view::npos ? nsswitch.size() : nl + 1);
    line = line.substr(0, line.find('#'));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || trimBlanks(line.substr(0, colon)) != "hosts") continue;
    std::string_view rest = line.substr(colon + 1);
    char last = 0;  // the source the next action list is about: 'f', 'b', or another (0)
    while (!(rest = trimBlanks(rest)).empty()) {
      if (rest[0] == '[') {
        const std::size_t close = rest.find(']');
        const std::string_view list = rest.substr(1, close == std::string_view::npos ? rest.size() : close - 1);
        rest.remove_prefix(close == std::string_view::npos ? rest.size() : close + 1);
        if (last != 0 && notFoundReturns(list, false)) break;
        continue;
      }
      std::size_t end = 0;
      while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t' && rest[end] != '[') ++end;
      const std::string_view source = rest.substr(0, end);
      rest.remove_prefix(end);
      last = equalsIgnoreCase(source, "files") ? 'f' : equalsIgnoreCase(source, "dns") ? 'b' : 0;
      if (last != 0 && order.find(last) == std::string::npos) order += last;
    }
    break;  // the first "hosts:" line counts
  }
  return order.empty() ? "fb" : order;
}

// One c-ares channel: the resolver configuration as it was read when the channel was
// opened, and the sockets of its queries.
struct Resolver::Channel {
  ares_channel ch = nullptr;
  Clock::time_point takesUntil;  // new lookups join it until then
  std::size_t live = 0;          // lookups of queries_ in it
  bool dns = true;               // DNS is among its sources
};

struct Resolver::Pending {
  Resolver* resolver;
  std::uint64_t token;
  std::string name;
};

Resolver::Resolver() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Resolver::~Resolver() {
  queries_.clear();  // the callbacks of the channels' ends find nothing to finish
  for (auto& c : channels_) ares_destroy(c->ch);
  channels_.clear();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Resolver::Channel* Resolver::channelForNow(Millis deadline, std::string* err) {
  // A channel reads the configuration once: a newer one takes the lookups that start a
  // deadline later, and each channel ends with its last lookup.
  const Clock::time_point now = Clock::now();
  if (!channels_.empty() && channels_.back()->takesUntil > now) return channels_.back().get();
  auto c = std::make_unique<Channel>();
  c->takesUntil = now + deadline;
  // The sources and their order as glibc reads them, with the line's actions, which
  // c-ares would pass over.
  std::string nsswitch;
  std::string lookups = hostsLookupOrder(readBoundedFile(kNsswitchPath, kMaxNsswitchBytes, &nsswitch).empty()
                                             ? std::string_view(nsswitch)
                                             : std::string_view());
  c->dns = lookups.find('b') != std::string::npos;
  ares_options opts{};
  opts.lookups = lookups.data();
  const int rc = ares_init_options(&c->ch, &opts, ARES_OPT_LOOKUPS);
  if (rc != ARES_SUCCESS) {
    *err = reasonOf(rc);
    return nullptr;
  }
  channels_.push_back(std::move(c));
  return channels_.back().get();
}

void Resolver::Start(std::uint64_t id, const std::string& name, Millis deadline) {
  std::string err;
  Channel* c = channelForNow(deadline, &err);
  if (c == nullptr) {
    done_.push_back({id, failed(name, err)});
    return;
  }
  const Clock::time_point now = Clock::now();
  const std::uint64_t token = ++lastToken_;
  Query& q = queries_[token];
  q.id = id;
  q.name = name;
  q.deadline = now + deadline;
  q.allowed = deadline;
  q.channel = c;
  ++c->live;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  // The callback may run at once (the hosts file, a name c-ares refuses).
  ares_getaddrinfo(c->ch, name.c_str(), nullptr, &hints, &Resolver::onResult, new Pending{this, token, name});
}

void Resolver::onResult(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(arg));
  // A lookup given up at its deadline, or the channel's end (ARES_EDESTRUCTION).
  auto it = p->resolver->queries_.find(p->token);
  if (it != p->resolver->queries_.end()) {
    // Without DNS among the sources, c-ares reports a name that none has as a server
    // that could not be reached.
    if (status == ARES_ECONNREFUSED && !it->second.channel->dns) status = ARES_ENOTFOUND;
    p->resolver->finish(p->token, status == ARES_SUCCESS ? resolvedOf(p->name, result)
                                                         : failed(p->name, reasonOf(status)));
  }
  if (result != nullptr) ares_freeaddrinfo(result);
}

void Resolver::finish(std::uint64_t token, Resolved r) {
  auto it = queries_.find(token);
  if (it == queries_.end()) return;
  --it->second.channel->live;
  done_.push_back({it->second.id, std::move(r)});
  queries_.erase(it);
}

void Resolver::expire(Clock::time_point now) {
  std::vector<std::uint64_t> late;
  for (const auto& [token, q] : queries_)
    if (q.deadline <= now) late.push_back(token);
  for (const std::uint64_t token : late) {
    const Query& q = queries_.at(token);
    Resolved r = failed(q.name, "timed out after " + millisText(q.allowed));
    r.timedOut = true;
    finish(token, std::move(r));
  }
}

void Resolver::closeIdleChannels() {
  // Its queries given up at their deadline end with it.
  for (auto it = channels_.begin(); it != channels_.end();) {
    if ((*it)->live != 0) {
      ++it;
      continue;
    }
    ares_destroy((*it)->ch);
    it = channels_.erase(it);
  }
}

void Resolver::Wake() {
  if (wakeFd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

std::vector<Resolver::Done> Resolver::Wait(Clock::time_point until) {
  bool woken = false;
  for (;;) {
    const Clock::time_point now = Clock::now();
    expire(now);
    closeIdleChannels();
    if (!done_.empty() || woken || now >= until) break;

    // The wake-up descriptor first, then each channel's sockets.
    std::vector<pollfd> fds;
    std::vector<Channel*> owner;
    if (wakeFd_ >= 0) {
      fds.push_back({wakeFd_, POLLIN, 0});
      owner.push_back(nullptr);
    }
    Clock::time_point wakeAt = std::min(until, now + kLongestWait);
    if (wakeFd_ < 0) wakeAt = std::min(wakeAt, now + kWakePoll);
    for (const auto& [token, q] : queries_) wakeAt = std::min(wakeAt, q.deadline);
    for (const auto& c : channels_) {
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      const int bits = ares_getsock(c->ch, socks, ARES_GETSOCK_MAXNUM);
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events == 0) continue;
        fds.push_back({socks[i], events, 0});
        owner.push_back(c.get());
      }
      timeval tv{};
      if (const timeval* t = ares_timeout(c->ch, nullptr, &tv); t != nullptr) {
        wakeAt = std::min(wakeAt, now + std::chrono::seconds(t->tv_sec) + std::chrono::microseconds(t->tv_usec));
      }
    }
    const auto ms = std::chrono::ceil<Millis>(std::max(wakeAt - now, Clock::duration::zero()));
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(ms.count()));
    if (ready < 0 && errno != EINTR) {
      // Cannot happen with valid descriptors; the deadlines still hold.
      woken = true;
    }
    for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      if (owner[i] == nullptr) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
        woken = true;
        continue;
      }
      const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (fds[i].revents & POLLOUT) != 0;
      ares_process_fd(owner[i]->ch, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
    // Retries and c-ares's own time limits.
    for (const auto& c : channels_) ares_process_fd(c->ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  std::vector<Done> out;
  out.swap(done_);
  return out;
}

Resolved resolveName(const std::string& name, Millis deadline) {
  Resolver resolver;
  resolver.Start(0, name, deadline);
  for (;;) {
    std::vector<Resolver::Done> done = resolver.Wait(Clock::now() + deadline);
    if (!done.empty()) return std::move(done.front().result);
  }
}

}  // namespace echoround::exporter
