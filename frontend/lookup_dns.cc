// DNS: reading responses, and asking the servers of /etc/resolv.conf through libresolv.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "echoround/platform/sys_error.h"
#include "frontend/lookup_internal.h"

namespace echoround::frontend {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  while (!a.empty() && a.back() == '.') a.remove_suffix(1);
  while (!b.empty() && b.back() == '.') b.remove_suffix(1);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// What one query came to.
struct QueryOutcome {
  bool sent = false;              // the query could be built and went to a server
  std::optional<DNSAnswer> answer;  // the server's response, when one came
  int sendErrno = 0;              // errno of a failed exchange
};

// Builds a query of |type| for |name| and sends it with |state|. The resolver reports a
// server failure like a time-out, so the answer buffer is cleared first and the
// response code is read from whatever response came back.
QueryOutcome queryOne(res_state state, const std::string& name, int type) {
  QueryOutcome out;
  unsigned char query[NS_PACKETSZ];
  int qlen = res_nmkquery(state, QUERY, name.c_str(), C_IN, type, nullptr, 0, nullptr, query,
                          sizeof query);
  if (qlen < NS_HFIXEDSZ) return out;  // not a name that DNS can carry
  out.sent = true;
  // Room for any answer: a truncated one is asked again over TCP by the resolver, which
  // then fills up to this size.
  std::vector<std::uint8_t> answer(NS_MAXMSG, 0);
  errno = 0;
  int alen = res_nsend(state, query, qlen, answer.data(), NS_MAXMSG);
  out.sendErrno = errno;
  if (alen >= NS_HFIXEDSZ) {
    answer.resize(static_cast<size_t>(alen));
    out.answer = readDNSAnswer(answer, name);
    if (!out.answer) out.answer = DNSAnswer{kRcodeServFail, {}};
  } else if (answer[0] == query[0] && answer[1] == query[1] && (answer[2] & 0x80) != 0) {
    // The resolver gave up on the response it got (a server failure or refusal) and
    // left it in the buffer: its header still says what the server answered. A
    // response without an error code that was not handed over counts as a failure too.
    int rcode = answer[3] & 0x0F;
    out.answer = DNSAnswer{rcode == kRcodeNoError ? kRcodeServFail : rcode, {}};
  }
  return out;
}

// The first server of |state| as "host:port", with an IPv6 host in brackets.
std::string firstServer(const res_state state) {
  if (state->nscount > 0 && state->nsaddr_list[0].sin_family == AF_INET) {
    const sockaddr_in& sa = state->nsaddr_list[0];
    const auto* b = reinterpret_cast<const std::uint8_t*>(&sa.sin_addr);
    IPAddress addr{{b[0], b[1], b[2], b[3]}, ""};
    return addr.String() + ":" + std::to_string(ntohs(sa.sin_port));
  }
  if (state->nscount > 0 && state->_u._ext.nsaddrs[0] != nullptr &&
      state->_u._ext.nsaddrs[0]->sin6_family == AF_INET6) {
    const sockaddr_in6& sa = *state->_u._ext.nsaddrs[0];
    const auto* b = reinterpret_cast<const std::uint8_t*>(&sa.sin6_addr);
    IPAddress addr{std::vector<std::uint8_t>(b, b + 16), ""};
    return "[" + addr.String() + "]:" + std::to_string(ntohs(sa.sin6_port));
  }
  // The resolver's own default when resolv.conf names no server.
  return "127.0.0.1:53";
}

// A resolver state read from /etc/resolv.conf; closed with the object.
class ResolverState {
 public:
  ResolverState() {
    std::memset(&state_, 0, sizeof state_);
    ok_ = res_ninit(&state_) == 0;
  }
  ~ResolverState() { res_nclose(&state_); }
  ResolverState(const ResolverState&) = delete;  // Owns sockets of the resolver.
  ResolverState& operator=(const ResolverState&) = delete;
  bool ok() const { return ok_; }
  res_state get() { return &state_; }

 private:
  struct __res_state state_;
  bool ok_ = false;
};

}  // namespace

std::optional<DNSAnswer> readDNSAnswer(const std::vector<std::uint8_t>& response,
                                       std::string_view qname) {
  // Only the header, the question and the answer section are read; the authority and
  // additional sections and any bytes after the last record are left alone, as the
  // system's resolver does. The parser refuses bytes past the sections it knows of, so it
  // gets the message up to the answer section's end, with no records counted after it.
  if (response.size() < NS_HFIXEDSZ) return std::nullopt;
  std::vector<std::uint8_t> msg = response;
  const unsigned char* eom = msg.data() + msg.size();
  const int questions = ns_skiprr(msg.data() + NS_HFIXEDSZ, eom, ns_s_qd, msg[4] << 8 | msg[5]);
  if (questions < 0) return std::nullopt;
  const int answers =
      ns_skiprr(msg.data() + NS_HFIXEDSZ + questions, eom, ns_s_an, msg[6] << 8 | msg[7]);
  if (answers < 0) return std::nullopt;
  std::fill(msg.begin() + 8, msg.begin() + NS_HFIXEDSZ, 0);
  ns_msg handle;
  if (ns_initparse(msg.data(), NS_HFIXEDSZ + questions + answers, &handle) != 0)
    return std::nullopt;
  if ((ns_msg_getflag(handle, ns_f_qr)) == 0) return std::nullopt;
  DNSAnswer out;
  out.rcode = ns_msg_getflag(handle, ns_f_rcode);
  const int count = ns_msg_count(handle, ns_s_an);

  // Read the answer section once; then follow the CNAME chain from the query name.
  struct Record {
    std::string owner;
    int type;
    std::string target;     // CNAME
    IPAddress addr;         // A, AAAA
  };
  std::vector<Record> records;
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&handle, ns_s_an, i, &rr) != 0) return std::nullopt;
    if (ns_rr_class(rr) != ns_c_in) continue;
    Record r{ns_rr_name(rr), ns_rr_type(rr), "", {}};
    const unsigned char* rdata = ns_rr_rdata(rr);
    const size_t rdlen = ns_rr_rdlen(rr);
    if (r.type == ns_t_a && rdlen == 4) {
      r.addr.ip.assign(rdata, rdata + 4);
    } else if (r.type == ns_t_aaaa && rdlen == 16) {
      r.addr.ip.assign(rdata, rdata + 16);
    } else if (r.type == ns_t_cname) {
      char target[NS_MAXDNAME];
      if (dn_expand(ns_msg_base(handle), eom, rdata, target, sizeof target) < 0)
        return std::nullopt;
      r.target = target;
    } else {
      continue;
    }
    records.push_back(std::move(r));
  }
  std::vector<std::string> chain = {std::string(qname)};
  for (size_t step = 0; step < records.size(); ++step) {
    bool moved = false;
    for (const Record& r : records) {
      if (r.type != ns_t_cname || !sameName(r.owner, chain.back())) continue;
      bool loop = false;
      for (const std::string& seen : chain) loop = loop || sameName(seen, r.target);
      if (loop) break;
      chain.push_back(r.target);
      moved = true;
      break;
    }
    if (!moved) break;
  }
  for (const Record& r : records) {
    if (r.type == ns_t_cname) continue;
    for (const std::string& name : chain) {
      if (sameName(r.owner, name)) {
        out.addrs.push_back(r.addr);
        break;
      }
    }
  }
  return out;
}

DNSResult queryDNS(std::string_view name) {
  DNSResult result;
  ResolverState state4, state6;
  if (!state4.ok() || !state6.ok()) {
    result.reason = "cannot read the resolver configuration";
    result.status = SourceStatus::kUnavail;
    return result;
  }
  result.server = firstServer(state4.get());

  res_state st = state4.get();
  std::vector<std::string> search;
  for (int i = 0; i < MAXDNSRCH && st->dnsrch[i] != nullptr; ++i) search.push_back(st->dnsrch[i]);
  if ((st->options & RES_DNSRCH) == 0) search.clear();
  const bool tldQuery = (st->options & RES_NOTLDQUERY) == 0;
  const std::vector<std::string> names =
      searchNames(name, search, static_cast<int>(st->ndots), tldQuery);

  bool misbehaving = false;
  for (const std::string& qname : names) {
    // Both queries at the same time, each on its own resolver state.
    QueryOutcome a, aaaa;
    std::thread t([&] { aaaa = queryOne(state6.get(), qname, ns_t_aaaa); });
    a = queryOne(state4.get(), qname, ns_t_a);
    t.join();
    result.serverTookPart = result.serverTookPart || a.sent || aaaa.sent;
    for (const QueryOutcome* q : {&a, &aaaa})
      if (q->answer && q->answer->rcode == kRcodeNoError)
        result.addrs.insert(result.addrs.end(), q->answer->addrs.begin(),
                            q->answer->addrs.end());
    if (!result.addrs.empty()) return result;

    // No address under this name: a missing name or record lets the search go on, a
    // failing server is remembered, and an exchange that failed ends the search.
    for (const QueryOutcome* q : {&a, &aaaa}) {
      if (!q->sent) continue;
      if (q->answer) {
        int rcode = q->answer->rcode;
        if (rcode != kRcodeNoError && rcode != kRcodeNXDomain) misbehaving = true;
        continue;
      }
      if (q->sendErrno == ETIMEDOUT || q->sendErrno == 0) {
        result.reason = "i/o timeout";
        result.status = SourceStatus::kTryAgain;
      } else {
        result.reason = platform::errnoText(q->sendErrno);
        result.status = SourceStatus::kUnavail;
      }
      return result;
    }
  }
  result.reason = misbehaving ? "server misbehaving" : "no such host";
  result.status = misbehaving ? SourceStatus::kTryAgain : SourceStatus::kNotFound;
  return result;
}

}  // namespace echoround::frontend
