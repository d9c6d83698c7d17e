#include "exporter/http/tls_transport.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>

#include "exporter/base/mutex.h"
#include "exporter/http/webconfig.h"

namespace echoround::exporter {
namespace {

// A TLS connection whose first bytes are a plain HTTP request gets this plain reply
// instead of a failed handshake, as the usual exporters answer it.
constexpr char kPlainHTTPToTLS[] =
    "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

constexpr std::size_t kRecordHeader = 5;  // type, version (2), length (2)

// What a session's client certificate is checked against.
struct PeerCheck {
  bool required = false;
  const std::vector<std::string>* allowedSANs = nullptr;
};

// The sessions by socket, for the alert that refuses a renegotiation, and the checks of
// the sessions whose client certificates must have an allowed name.
struct Sessions {
  Mutex mu;
  std::map<int, gnutls_session_t> bySocket GUARDED_BY(mu);
  std::map<gnutls_session_t, PeerCheck> checks GUARDED_BY(mu);
};
Sessions& sessions() {
  static Sessions s;
  return s;
}

// Where this thread's connection is in its client's stream of records. Each connection
// has a thread of its own, which reads only that connection's socket.
struct Reading {
  bool firstByteSeen = false;
  std::uint8_t header[kRecordHeader] = {};
  std::size_t headerHave = 0;    // bytes of the next record's header read
  std::size_t headerPassed = 0;  // of a complete header, the bytes handed to GnuTLS:
                                 // none before it is complete and looked at
  std::size_t bodyLeft = 0;      // bytes of the current record's body still to come
  bool dropping = false;         // the current record is a refused renegotiation
  ClientRecords records;
};
thread_local Reading reading;

void refuseRenegotiation(int fd) {
  gnutls_session_t session = nullptr;
  {
    MutexLock lock(&sessions().mu);
    const auto it = sessions().bySocket.find(fd);
    if (it != sessions().bySocket.end()) session = it->second;
  }
  // A warning: the session goes on. Sent from the reading thread, as GnuTLS lets a
  // session send while it receives.
  if (session != nullptr) (void)gnutls_alert_send(session, GNUTLS_AL_WARNING, GNUTLS_A_NO_RENEGOTIATION);
}

// GnuTLS reads the socket through this, a record at a time: a record's header is
// handed on once it is complete and has been looked at, its body as it comes. The
// first byte of a TLS stream is a record type (20 to 24), never the capital letter that
// starts an HTTP method.
ssize_t pullRecords(gnutls_transport_ptr_t ptr, void* buf, std::size_t len) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(ptr));
  Reading& r = reading;
  if (!r.firstByteSeen) {
    unsigned char first = 0;
    const ssize_t n = ::recv(fd, &first, 1, MSG_PEEK);
    if (n <= 0) return n;  // errno is what GnuTLS reads
    r.firstByteSeen = true;
    if (first >= 'A' && first <= 'Z') {
      (void)::send(fd, kPlainHTTPToTLS, sizeof kPlainHTTPToTLS - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      return 0;  // the end of the stream: the handshake fails
    }
  }
  for (;;) {
    if (r.headerHave == kRecordHeader) {
      const std::size_t n = std::min(len, kRecordHeader - r.headerPassed);
      std::memcpy(buf, r.header + r.headerPassed, n);
      r.headerPassed += n;
      if (r.headerPassed == kRecordHeader) r.headerHave = r.headerPassed = 0;
      return static_cast<ssize_t>(n);
    }
    if (r.bodyLeft > 0 && !r.dropping) {
      const ssize_t n = ::recv(fd, buf, std::min(len, r.bodyLeft), 0);
      if (n > 0) r.bodyLeft -= static_cast<std::size_t>(n);
      return n;
    }
    if (r.bodyLeft > 0) {
      char sink[4096];
      const ssize_t n = ::recv(fd, sink, std::min(sizeof sink, r.bodyLeft), 0);
      if (n <= 0) return n;
      r.bodyLeft -= static_cast<std::size_t>(n);
      continue;
    }
    r.dropping = false;
    const ssize_t n = ::recv(fd, r.header + r.headerHave, kRecordHeader - r.headerHave, 0);
    if (n <= 0) return n;
    r.headerHave += static_cast<std::size_t>(n);
    if (r.headerHave < kRecordHeader) continue;
    r.bodyLeft = (std::size_t{r.header[3]} << 8) | r.header[4];
    if (r.records.Renegotiation(r.header[0])) {
      r.dropping = true;
      r.headerHave = r.headerPassed = 0;
      refuseRenegotiation(fd);
    }
  }
}

// Called by GnuTLS in the handshake once the client's certificate message is in; a
// negative value fails the handshake with an alert.
int verifyPeer(gnutls_session_t session) {
  PeerCheck check;
  {
    MutexLock lock(&sessions().mu);
    const auto it = sessions().checks.find(session);
    if (it == sessions().checks.end()) return GNUTLS_E_CERTIFICATE_ERROR;
    check = it->second;
  }
  unsigned count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
  if (chain == nullptr || count == 0) return check.required ? GNUTLS_E_NO_CERTIFICATE_FOUND : 0;
  unsigned status = 0;
  if (gnutls_certificate_verify_peers2(session, &status) < 0 || status != 0)
    return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  const std::string_view leaf(reinterpret_cast<const char*>(chain[0].data), chain[0].size);
  return certificateHasSAN(leaf, *check.allowedSANs) ? 0 : GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
}

}  // namespace

bool ClientRecords::Renegotiation(std::uint8_t type) {
  if (type == kChangeCipherSpec) changeCipherSpec_ = true;
  return type == kHandshake && changeCipherSpec_ && ++handshakesAfter_ > 1;
}

void watchTLSTransport(gnutls_session_t session, int fd) {
  if (gnutls_transport_get_int(session) != fd) return;
  {
    MutexLock lock(&sessions().mu);
    sessions().bySocket[fd] = session;
  }
  gnutls_transport_set_pull_function(session, pullRecords);
}

void verifyClientSANs(gnutls_session_t session, int fd, bool required,
                      const std::vector<std::string>* allowedSANs) {
  {
    MutexLock lock(&sessions().mu);
    // Under its socket too, so that the check goes when the connection closes.
    sessions().bySocket.emplace(fd, session);
    sessions().checks[session] = PeerCheck{required, allowedSANs};
  }
  gnutls_session_set_verify_function(session, verifyPeer);
}

void forgetTLSTransport(int fd) {
  MutexLock lock(&sessions().mu);
  const auto it = sessions().bySocket.find(fd);
  if (it == sessions().bySocket.end()) return;
  sessions().checks.erase(it->second);
  sessions().bySocket.erase(it);
}

}  // namespace echoround::exporter
