#include "exporter/http/webconfig.h"

#include <crypt.h>

#include <ctime>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <gtest/gtest.h>

namespace echoround::exporter {
namespace {

// A bcrypt hash of |password| at the lowest cost, made here.
std::string hashOf(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // Cost 4 is 2^4 = 16 rounds, the fewest bcrypt takes. With a null source of random bytes the
  // library draws the salt itself, so two calls with one password give different hashes.
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt), nullptr);
  crypt_data data{};
  return crypt_rn(password.c_str(), salt, &data, sizeof data);
}

TEST(WebConfig, ReadsEveryField) {
  std::string err;
  const std::string hash = hashOf("secret");
  const std::optional<WebConfig> c = parseWebConfig(
      "tls_server_config:\n"
      "  cert_file: tls/server.crt\n"
      "  key_file: /abs/server.key\n"
      "  client_auth_type: RequireAndVerifyClientCert\n"
      "  client_ca_file: ca.crt\n"
      "  min_version: TLS13\n"
      "http_server_config:\n"
      "  http2: false\n"
      "  headers: {strict-transport-security: max-age=31536000, X-Frame-Options: deny}\n"
      "basic_auth_users:\n"
      "  prometheus: '" + hash + "'\n",
      "/etc/echoround/web.yml", &err);
  ASSERT_TRUE(c) << err;
  EXPECT_TRUE(c->tls.enabled);
  EXPECT_EQ(c->tls.certFile, "/etc/echoround/tls/server.crt");
  EXPECT_EQ(c->tls.keyFile, "/abs/server.key");
  EXPECT_EQ(c->tls.clientCAFile, "/etc/echoround/ca.crt");
  EXPECT_EQ(c->tls.certWhere, "/etc/echoround/web.yml:2:14");
  EXPECT_EQ(c->tls.clientAuth, ClientAuth::kRequireAndVerify);
  EXPECT_EQ(tlsPriorities(c->tls).rfind("NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:", 0), 0u);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(c->headers, (Pairs{{"Strict-Transport-Security", "max-age=31536000"},
                               {"X-Frame-Options", "deny"}}));
  ASSERT_EQ(c->users.size(), 1u);
  EXPECT_EQ(c->users[0].first, "prometheus");

  const std::optional<WebConfig> empty = parseWebConfig("", "w.yml", &err);
  ASSERT_TRUE(empty) << err;
  EXPECT_FALSE(empty->tls.enabled);
  EXPECT_EQ(tlsPriorities(empty->tls).rfind("NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:", 0), 0u);
}

// The suites that GnuTLS makes of a priority string, as "NAME VERSION", in its order.
std::vector<std::string> suitesOf(const std::string& text) {
  gnutls_priority_t p = nullptr;
  const char* at = nullptr;
  std::vector<std::string> suites;
  EXPECT_EQ(gnutls_priority_init(&p, text.c_str(), &at), GNUTLS_E_SUCCESS) << at;
  if (p == nullptr) return suites;
  for (unsigned i = 0;; ++i) {
    unsigned index = 0;
    const int rc = gnutls_priority_get_cipher_suite_index(p, i, &index);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (rc != 0) continue;
    gnutls_protocol_t version{};
    suites.push_back(gnutls_cipher_suite_info(index, nullptr, nullptr, nullptr, nullptr, &version));
    suites.back() += std::string(" ") + gnutls_protocol_get_name(version);
  }
  gnutls_priority_deinit(p);
  return suites;
}

// What GnuTLS makes of the priorities: TLS 1.2 and 1.3 (never 1.0 or 1.1, which have
// no AEAD suite), AEAD suites with forward secrecy only, in the server's order.
TEST(WebConfig, PrioritiesAreAEADSuitesOnlyInTheServersOrder) {
  for (const int min : {10, 12, 13}) {
    SCOPED_TRACE(min);
    TLSSettings tls;
    tls.minVersion = min;
    const std::string text = tlsPriorities(tls);
    EXPECT_NE(text.find("%SERVER_PRECEDENCE"), std::string::npos);
    const std::vector<std::string> suites = suitesOf(text);
    std::vector<std::string> want = {"TLS_AES_128_GCM_SHA256 TLS1.3", "TLS_AES_256_GCM_SHA384 TLS1.3",
                                     "TLS_CHACHA20_POLY1305_SHA256 TLS1.3"};
    if (min < 13) {
      for (const char* s : {"TLS_ECDHE_ECDSA_AES_128_GCM_SHA256 TLS1.2", "TLS_ECDHE_ECDSA_AES_256_GCM_SHA384 TLS1.2",
                            "TLS_ECDHE_ECDSA_CHACHA20_POLY1305 TLS1.2", "TLS_ECDHE_RSA_AES_128_GCM_SHA256 TLS1.2",
                            "TLS_ECDHE_RSA_AES_256_GCM_SHA384 TLS1.2", "TLS_ECDHE_RSA_CHACHA20_POLY1305 TLS1.2"})
        want.push_back(s);
    }
    EXPECT_EQ(suites, want);
    EXPECT_EQ(text.find("TLS1.0"), std::string::npos);
    EXPECT_EQ(text.find("TLS1.1"), std::string::npos);
  }
}

TEST(WebConfig, FaultsNameTheirPlace) {
  const std::string hash = hashOf("x");
  struct Case {
    std::string yaml, want;
  } cases[] = {
      {"tls_server_config: {cert_file: a}\n", "w.yml:1:20: tls_server_config: key_file is required"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_cas: [x]\n",
       "w.yml:4:3: tls_server_config: unknown field \"client_cas\""},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  cipher_suites: [x]\n",
       "w.yml:4:19: tls_server_config.cipher_suites: \"x\" is not a TLS 1.2 cipher suite name"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  cipher_suites:\n"
       "    - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n    - TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA\n",
       "w.yml:6:7: tls_server_config.cipher_suites: \"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA\" is not "
       "an AEAD suite (a CBC or stream cipher with a separate MAC); only AEAD suites with an "
       "ECDHE key exchange are served"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n",
       "w.yml:4:19: tls_server_config.cipher_suites: \"TLS_RSA_WITH_RC4_128_SHA\" is not an AEAD "
       "suite (a CBC or stream cipher with a separate MAC); only AEAD suites with an ECDHE key "
       "exchange are served"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  cipher_suites: [TLS_RSA_WITH_AES_256_GCM_SHA384]\n",
       "w.yml:4:19: tls_server_config.cipher_suites: \"TLS_RSA_WITH_AES_256_GCM_SHA384\" has no "
       "ECDHE key exchange (forward secrecy) or a cipher that is not served; only AES-GCM and "
       "ChaCha20-Poly1305 suites with an ECDHE key exchange are served"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
       "w.yml:4:19: tls_server_config.cipher_suites: \"TLS_AES_128_GCM_SHA256\" is a TLS 1.3 "
       "suite; TLS 1.3 suites are not configurable (all of them are AEAD suites and served); "
       "list TLS 1.2 suites only"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  cipher_suites: TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n",
       "w.yml:4:18: tls_server_config.cipher_suites: expected a list of texts"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS13\n"
       "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256]\n",
       "w.yml:5:18: tls_server_config.cipher_suites: only TLS 1.2 suites are configurable, and "
       "min_version TLS13 serves no TLS 1.2"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  curve_preferences: [X25519, P256]\n",
       "w.yml:4:31: tls_server_config.curve_preferences: unknown curve \"P256\" (want CurveP256, "
       "CurveP384, CurveP521 or X25519)"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  prefer_server_cipher_suites: maybe\n",
       "w.yml:4:32: tls_server_config.prefer_server_cipher_suites: expected true or false"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: RequireAnyClientCert\n"
       "  client_allowed_sans: [scraper.example.net]\n",
       "w.yml:5:24: tls_server_config.client_allowed_sans: needs client_auth_type "
       "VerifyClientCertIfGiven or RequireAndVerifyClientCert; without verified client "
       "certificates it would check nothing"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: RequireAndVerifyClientCert\n"
       "  client_ca_file: c\n  client_allowed_sans: [\"a b\"]\n",
       "w.yml:6:25: tls_server_config.client_allowed_sans: want 1 to 1024 printable ASCII "
       "characters without spaces"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS14\n",
       "w.yml:4:16: tls_server_config.min_version: unknown TLS version \"TLS14\" (want TLS10, "
       "TLS11, TLS12 or TLS13)"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: VerifyClientCertIfGiven\n",
       "w.yml:4:21: tls_server_config: client_auth_type \"VerifyClientCertIfGiven\" needs "
       "client_ca_file"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_ca_file: c\n",
       "w.yml:4:19: tls_server_config: client_ca_file is only used with client_auth_type "
       "VerifyClientCertIfGiven or RequireAndVerifyClientCert"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS13\n  max_version: TLS12\n",
       "w.yml:5:16: tls_server_config: min_version is above max_version"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS10\n  max_version: TLS11\n",
       "w.yml:5:16: tls_server_config.max_version: TLS 1.0 and 1.1 have no AEAD cipher suite, the only "
       "ones served; want TLS12 or TLS13"},
      {"basic_auth_users:\n  alice: secret\n",
       "w.yml:2:10: basic_auth_users.alice: not a bcrypt hash ($2a$, $2b$ or $2y$)"},
      {"basic_auth_users:\n  \"a:b\": '" + hash + "'\n",
       "w.yml:2:3: basic_auth_users: invalid user name \"a:b\" (not empty, no ':' and no control "
       "characters)"},
      {"basic_auth_users:\n  a: '" + hash + "'\n  a: '" + hash + "'\n",
       "w.yml:3:3: basic_auth_users: duplicate user \"a\""},
      {"http_server_config:\n  headers: {Content-Type: text/html}\n",
       "w.yml:2:13: http_server_config.headers: header \"Content-Type\" cannot be set (allowed: "
       "Strict-Transport-Security, X-Content-Type-Options, X-Frame-Options, X-XSS-Protection, "
       "Content-Security-Policy)"},
      {"http_server_config:\n  headers: {X-Frame-Options: \"a\\r\\nSet-Cookie: x\"}\n",
       "w.yml:2:30: http_server_config.headers.X-Frame-Options: want 1 to 4096 printable ASCII "
       "characters"},
      {"basic_auth: {}\n", "w.yml:1:1: web configuration: unknown field \"basic_auth\""},
      {"tls_server_config: [\n", "w.yml:2:1: yaml: end of sequence flow not found"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_FALSE(parseWebConfig(c.yaml, "w.yml", &err)) << c.yaml;
    EXPECT_EQ(err, c.want) << c.yaml;
    EXPECT_EQ(err.find("secret"), std::string::npos) << "the password in a message: " << err;
  }
}

// The TLS options of the exporters' shared format that such files carry: the TLS 1.2
// suites of the certificate's key type are served in the file's order (and GnuTLS takes
// the TLS 1.3 ciphers from the same list), the curves in theirs.
TEST(WebConfig, ReadsSuitesCurvesAndAllowedNames) {
  const std::string head = "tls_server_config:\n  cert_file: a\n  key_file: b\n";
  const std::string verified = "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: c\n";
  struct Case {
    std::string yaml;
    bool ecdsaKey;
    std::vector<std::string> suites;  // empty: the built-in ones
    std::string groups;               // the priority string's groups part
    std::vector<std::string> sans;
  } cases[] = {
      {head + "  cipher_suites:\n    - TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256\n"
              "    - TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384\n"
              "    - TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256\n",
       true,
       {"TLS_CHACHA20_POLY1305_SHA256 TLS1.3", "TLS_AES_128_GCM_SHA256 TLS1.3",
        "TLS_ECDHE_ECDSA_CHACHA20_POLY1305 TLS1.2", "TLS_ECDHE_ECDSA_AES_128_GCM_SHA256 TLS1.2"},
       ":-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:", {}},
      // The same file with an RSA certificate; Go's names without _SHA256 too.
      {head + "  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, "
              "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305, TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384]\n"
              "  prefer_server_cipher_suites: false\n",
       false,
       {"TLS_CHACHA20_POLY1305_SHA256 TLS1.3", "TLS_AES_256_GCM_SHA384 TLS1.3",
        "TLS_ECDHE_RSA_CHACHA20_POLY1305 TLS1.2", "TLS_ECDHE_RSA_AES_256_GCM_SHA384 TLS1.2"},
       ":-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:", {}},
      {head + "  curve_preferences: [CurveP384, X25519, CurveP384]\n  cipher_suites: []\n"
              "  prefer_server_cipher_suites: true\n",
       true, {}, ":-GROUP-ALL:+GROUP-SECP384R1:+GROUP-X25519:%", {}},
      {head + "  curve_preferences: [CurveP521, CurveP256]\n" + verified +
           "  client_allowed_sans: [scraper.example.net, '2001:db8:0::1', 192.0.2.7, "
           "ops@example.net, 'spiffe://example.net/prometheus']\n",
       true, {}, ":-GROUP-ALL:+GROUP-SECP521R1:+GROUP-SECP256R1:%",
       {"scraper.example.net", "2001:db8::1", "192.0.2.7", "ops@example.net",
        "spiffe://example.net/prometheus"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    std::string err;
    std::optional<WebConfig> w = parseWebConfig(c.yaml, "w.yml", &err);
    ASSERT_TRUE(w) << err;
    w->tls.ecdsaKey = c.ecdsaKey;
    const std::string text = tlsPriorities(w->tls);
    const std::vector<std::string> suites = suitesOf(text);
    if (c.suites.empty())
      EXPECT_EQ(suites, suitesOf(tlsPriorities(TLSSettings{})));
    else
      EXPECT_EQ(suites, c.suites);
    EXPECT_NE(text.find(c.groups), std::string::npos) << text;
    EXPECT_NE(text.find("%SERVER_PRECEDENCE"), std::string::npos);
    EXPECT_EQ(w->tls.allowedSANs, c.sans);
  }
}

// A DER certificate, signed by its own new key, with the subject alternative names
// |sans| (type, value; IP addresses as their bytes).
std::string certificateWith(const std::vector<std::pair<gnutls_x509_subject_alt_name_t, std::string>>& sans) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  EXPECT_EQ(gnutls_x509_privkey_init(&key), 0);
  EXPECT_EQ(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                         GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0), 0);
  EXPECT_EQ(gnutls_x509_crt_init(&crt), 0);
  EXPECT_EQ(gnutls_x509_crt_set_version(crt, 3), 0);
  const unsigned char serial[] = {1};
  EXPECT_EQ(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), 0);
  EXPECT_EQ(gnutls_x509_crt_set_activation_time(crt, time(nullptr) - 60), 0);
  EXPECT_EQ(gnutls_x509_crt_set_expiration_time(crt, time(nullptr) + 3600), 0);
  EXPECT_EQ(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "scraper.example.net", 19), 0);
  for (const auto& [type, value] : sans)
    EXPECT_EQ(gnutls_x509_crt_set_subject_alt_name(crt, type, value.data(),
                                                   static_cast<unsigned>(value.size()),
                                                   GNUTLS_FSAN_APPEND), 0);
  EXPECT_EQ(gnutls_x509_crt_set_key(crt, key), 0);
  EXPECT_EQ(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), 0);
  gnutls_datum_t der{};
  EXPECT_EQ(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der), 0);
  std::string out(reinterpret_cast<const char*>(der.data), der.size);
  gnutls_free(der.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return out;
}

// Exact matches of each kind of name; the common name, a wildcard, a name of another
// kind's text and a differently written address of another value do not match.
TEST(WebConfig, AllowedNamesMatchExactly) {
  const std::string v4("\xc0\x00\x02\x07", 4);
  const std::string v6("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16);
  const std::string der = certificateWith({{GNUTLS_SAN_DNSNAME, "scraper.example.net"},
                                           {GNUTLS_SAN_IPADDRESS, v4},
                                           {GNUTLS_SAN_IPADDRESS, v6},
                                           {GNUTLS_SAN_RFC822NAME, "ops@example.net"},
                                           {GNUTLS_SAN_URI, "spiffe://example.net/p"}});
  const std::string bare = certificateWith({});
  struct Case {
    std::vector<std::string> allowed;
    bool match;
  } cases[] = {
      {{"other.example.net", "scraper.example.net"}, true},
      {{"192.0.2.7"}, true},
      {{"2001:db8::1"}, true},
      {{"ops@example.net"}, true},
      {{"spiffe://example.net/p"}, true},
      {{"Scraper.example.net"}, false},
      {{"*.example.net"}, false},
      {{"example.net"}, false},
      {{"192.0.2.8", "2001:db8::2", "spiffe://example.net/q", "ops@example.org"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowed.empty() ? "none" : c.allowed[0]);
    EXPECT_EQ(certificateHasSAN(der, c.allowed), c.match);
    EXPECT_FALSE(certificateHasSAN(bare, c.allowed));  // the common name is no SAN
  }
  EXPECT_FALSE(certificateHasSAN("not a certificate", {"scraper.example.net"}));
}

TEST(WebConfig, RefusesWhatIsNotARegularFile) {
  WebConfig c;
  std::string err;
  // Reading this device would never reach an end, so the refusal has to come from the kind of file
  // and not from its content.
  EXPECT_FALSE(loadWebConfig("/dev/zero", &c, &err));
  EXPECT_EQ(err, "cannot read /dev/zero: a character device, not a regular file");
  EXPECT_FALSE(loadWebConfig("/nonexistent/web.yml", &c, &err));
  EXPECT_EQ(err, "cannot read /nonexistent/web.yml: no such file or directory");
}

TEST(BasicAuth, ChecksUserAndPassword) {
  WebConfig c;
  // The first password has a colon of its own, which shows that the credentials are split at the
  // first colon only.
  c.users = {{"prometheus", hashOf("s3cret:with colon")}, {"other", hashOf("x")}};
  // Builds the header a client would send, with an encoder of its own so that decodeBase64 is not
  // tested against itself.
  auto header = [](const std::string& plain) {
    static const char* kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "Basic ";
    for (std::size_t i = 0; i < plain.size(); i += 3) {
      auto byte = [&](std::size_t k) -> unsigned {
        return k < plain.size() ? static_cast<unsigned char>(plain[k]) : 0u;
      };
      // Three bytes make 24 bits, cut into four groups of six; bytes past the end count as 0 and
      // their characters become '='. For "a" this is 0x610000, which gives 24, 16 and two pads:
      // "YQ==".
      const unsigned n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
      out += kAlphabet[(n >> 18) & 63];
      out += kAlphabet[(n >> 12) & 63];
      out += i + 1 < plain.size() ? kAlphabet[(n >> 6) & 63] : '=';
      out += i + 2 < plain.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
  };
  EXPECT_TRUE(checkBasicAuth(c, header("prometheus:s3cret:with colon")));
  // substr(6) drops "Basic " so that the scheme can be sent in lower case; scheme names are
  // compared without regard to case.
  EXPECT_TRUE(checkBasicAuth(c, "basic " + header("other:x").substr(6)));
  EXPECT_FALSE(checkBasicAuth(c, header("prometheus:s3cret")));
  EXPECT_FALSE(checkBasicAuth(c, header("prometheus:")));
  EXPECT_FALSE(checkBasicAuth(c, header("other:s3cret:with colon")));  // another's password
  EXPECT_FALSE(checkBasicAuth(c, header("nobody:x")));
  // Decodes well but has no colon, so there is no password to check.
  EXPECT_FALSE(checkBasicAuth(c, header("prometheus")));
  EXPECT_FALSE(checkBasicAuth(c, "Bearer abc"));
  EXPECT_FALSE(checkBasicAuth(c, "Basic !!!!"));
  EXPECT_FALSE(checkBasicAuth(c, ""));

  // A credential that passed once passes again; under another hash of the same user (a
  // changed password) it is checked anew and fails.
  EXPECT_TRUE(checkBasicAuth(c, header("prometheus:s3cret:with colon")));
  // The digest remembered for the old password was made with the old hash, so it cannot match
  // under this configuration.
  WebConfig changed;
  changed.users = {{"prometheus", hashOf("new password")}};
  EXPECT_FALSE(checkBasicAuth(changed, header("prometheus:s3cret:with colon")));
  EXPECT_TRUE(checkBasicAuth(changed, header("prometheus:new password")));
}

TEST(Base64, DecodesPaddedTextOnly) {
  EXPECT_EQ(decodeBase64("YWxpY2U6cHc="), "alice:pw");
  EXPECT_EQ(decodeBase64("YQ=="), "a");
  EXPECT_EQ(decodeBase64(""), "");
  // Three faults in turn: a length that is no multiple of four, a '=' before the last characters,
  // and a character outside the alphabet.
  EXPECT_FALSE(decodeBase64("YQ="));
  EXPECT_FALSE(decodeBase64("Y=Q="));
  EXPECT_FALSE(decodeBase64("YW*j"));
}

}  // namespace
}  // namespace echoround::exporter
