// What a TLS connection's client sends, read through here on its way to GnuTLS: a first
// byte that starts a plain HTTP request gets a plain 400 instead of a failed handshake,
// and a renegotiation that the client starts gets the no_renegotiation alert and is
// never seen by GnuTLS, so it costs no handshake and the connection goes on.
#ifndef ECHOROUND_EXPORTER_TLS_TRANSPORT_H_
#define ECHOROUND_EXPORTER_TLS_TRANSPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>

namespace echoround::exporter {

// Tells from the types of a client's TLS records, in order, which one starts a
// renegotiation: in TLS 1.2 the client's change_cipher_spec is followed by one
// handshake record, its Finished, and any later handshake record is a new ClientHello.
// TLS 1.3 sends its handshake after the ServerHello as application data (and may send
// a change_cipher_spec before a second ClientHello, which is that one handshake record).
class ClientRecords {
 public:
  static constexpr std::uint8_t kChangeCipherSpec = 20;
  static constexpr std::uint8_t kHandshake = 22;
  // True when the record of |type| that comes next starts a renegotiation.
  bool Renegotiation(std::uint8_t type);

 private:
  bool changeCipherSpec_ = false;
  int handshakesAfter_ = 0;
};

// Reads |session|'s records from socket |fd| through the checks above. Called once per
// connection before its handshake, on any thread; the reads run on the connection's
// own thread (a thread per connection), which reads only that connection's socket.
void watchTLSTransport(gnutls_session_t session, int fd);
// Has the handshake of |session| (watched on |fd| as above) verify the client's
// certificate against the CA and then refuse one that has none of the subject
// alternative names |allowedSANs|, which outlive the session. |required|: a client that
// sends no certificate fails too.
void verifyClientSANs(gnutls_session_t session, int fd, bool required,
                      const std::vector<std::string>* allowedSANs);
// The connection on |fd| has closed.
void forgetTLSTransport(int fd);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_TLS_TRANSPORT_H_
