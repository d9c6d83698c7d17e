// The web configuration file (--web.config.file): TLS, basic auth and extra response
// headers, in the YAML format that Prometheus exporters share:
//
//   tls_server_config:
//     cert_file: server.crt            # PEM; paths are relative to this file's folder
//     key_file: server.key
//     client_auth_type: RequireAndVerifyClientCert
//     client_ca_file: clients-ca.crt
//     min_version: TLS12               # TLS10 ... TLS13; max_version TLS12 or TLS13
//     cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]  # TLS 1.2, AEAD + ECDHE only
//     curve_preferences: [X25519, CurveP256]                    # in this order
//     prefer_server_cipher_suites: true  # the server's order is always used
//     client_allowed_sans: [scraper.example.net]                # with verified clients
//   http_server_config:
//     headers: {Strict-Transport-Security: max-age=31536000}
//   basic_auth_users:
//     prometheus: $2b$10$...           # bcrypt hashes only
//
// The file is untrusted: it must be a regular file of at most kMaxWebConfigBytes, and
// every fault is reported as "FILE:LINE:COLUMN: what".
#ifndef ECHOROUND_EXPORTER_HTTP_WEBCONFIG_H_
#define ECHOROUND_EXPORTER_HTTP_WEBCONFIG_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace echoround::exporter {

// A web configuration is a few lines, a certificate a few kilobytes; a CA bundle of
// every public root is about 200 KiB.
constexpr std::size_t kMaxWebConfigBytes = 1 << 20;
constexpr std::size_t kMaxCertificateBytes = 4 << 20;

enum class ClientAuth {
  kNone,              // NoClientCert
  kRequest,           // RequestClientCert: asked for, not required, not checked
  kRequireAny,        // RequireAnyClientCert: required, not checked
  kVerifyIfGiven,     // VerifyClientCertIfGiven: checked against the CA when sent
  kRequireAndVerify,  // RequireAndVerifyClientCert
};

struct TLSSettings {
  bool enabled = false;
  // Paths as resolved against the file's folder, and "FILE:LINE:COL" of each field.
  std::string certFile, keyFile, clientCAFile;
  std::string certWhere, keyWhere, clientCAWhere;
  ClientAuth clientAuth = ClientAuth::kNone;
  int minVersion = 12;  // TLS 1.x, x10
  int maxVersion = 13;
  // TLS 1.2 suites as the GnuTLS key exchange and cipher names, in the file's order;
  // empty: the built-in list.
  struct Suite {
    std::string name, kx, cipher;
  };
  std::vector<Suite> suites;
  std::string suitesWhere;
  // GnuTLS group names ("GROUP-X25519") in the file's order; empty: the built-in list.
  std::vector<std::string> groups;
  // The subject alternative names of which a client certificate must have one (DNS
  // names, emails and URIs as texts, IP addresses in their usual text form); empty:
  // any certificate the CA signed.
  std::vector<std::string> allowedSANs;
  // The PEM texts, read by loadWebConfig().
  std::string cert, key, clientCA;
  // The certificate's key is ECDSA or EdDSA (ECDHE-ECDSA suites), else RSA.
  bool ecdsaKey = false;
};

struct WebConfig {
  TLSSettings tls;
  std::vector<std::pair<std::string, std::string>> users;    // name, bcrypt hash
  std::vector<std::pair<std::string, std::string>> headers;  // added to every reply
};

// Parses the YAML text of a web configuration read from |fileName| (relative paths in
// it are resolved against its folder). Null with |err| set on a fault.
std::optional<WebConfig> parseWebConfig(std::string_view yaml, std::string_view fileName,
                                        std::string* err);

// Reads and parses |path|, then reads the certificate, key and CA files it names and
// checks them with GnuTLS (the key matches the certificate, the CA file holds one at
// least). False with |err| set on any fault.
bool loadWebConfig(const std::string& path, WebConfig* out, std::string* err);

// The GnuTLS priority string for the settings' versions: TLS 1.2 and 1.3 only (1.0
// and 1.1 have no AEAD suite), AEAD suites with ECDHE in the server's order; the
// configured suites (those of the certificate's key type) and groups where set.
std::string tlsPriorities(const TLSSettings& tls);

// True when |allowed| holds one of the subject alternative names of the DER certificate
// |der|: a DNS name, email or URI that is the same text, or an IP address that is the
// same address.
bool certificateHasSAN(std::string_view der, const std::vector<std::string>& allowed);

// Checks the credentials of an "Authorization: Basic ..." header value against the
// users. The bcrypt check takes as long for an unknown user as for a known one, and the
// hash comparison does not stop at the first difference. Credentials that passed are
// remembered (as digests) for later requests; at most four bcrypt checks run at once.
// Any thread.
bool checkBasicAuth(const WebConfig& config, std::string_view authorization);

// Decodes standard base64 (with padding); null on anything else.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_HTTP_WEBCONFIG_H_
