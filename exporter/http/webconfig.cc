// The web configuration file's reader: TLS settings, basic auth users and headers,
// checked key by key.
#include "exporter/http/webconfig.h"

#include <arpa/inet.h>
#include <crypt.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <semaphore>
#include <set>

#include <gnutls/gnutls.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <yaml-cpp/yaml.h>

#include "exporter/base/bounded_file.h"
#include "exporter/base/mutex.h"
#include "exporter/base/text.h"
#include "exporter/config/yaml_read.h"

namespace echoround::exporter {
namespace {

[[noreturn]] void fail(const YAML::Node& node, std::string what) {
  yamlFail(node, std::move(what));
}

std::string text(const YAML::Node& node, const std::string& path) {
  return yamlScalar(node, path, "a text");
}

void checkMap(const YAML::Node& node, const std::string& path,
              std::initializer_list<const char*> known) {
  if (!node.IsMap()) fail(node, path + ": expected a mapping");
  std::set<std::string> seen;
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (!it->first.IsScalar()) fail(it->first, path + ": field names must be texts");
    const std::string key = it->first.Scalar();
    if (std::none_of(known.begin(), known.end(), [&](const char* k) { return key == k; }))
      fail(it->first, path + ": unknown field " + quoted(key));
    if (!seen.insert(key).second) fail(it->first, path + ": duplicate field " + quoted(key));
  }
}

int tlsVersion(const YAML::Node& node, const std::string& path) {
  const std::string v = text(node, path);
  static const std::pair<const char*, int> kVersions[] = {
      {"TLS10", 10}, {"TLS11", 11}, {"TLS12", 12}, {"TLS13", 13}};
  for (const auto& [name, number] : kVersions)
    if (v == name) return number;
  fail(node, path + ": unknown TLS version " + quoted(v) + " (want TLS10, TLS11, TLS12 or TLS13)");
}

ClientAuth clientAuth(const YAML::Node& node, const std::string& path) {
  const std::string v = text(node, path);
  static const std::pair<const char*, ClientAuth> kTypes[] = {
      {"NoClientCert", ClientAuth::kNone},
      {"RequestClientCert", ClientAuth::kRequest},
      {"RequireAnyClientCert", ClientAuth::kRequireAny},
      {"VerifyClientCertIfGiven", ClientAuth::kVerifyIfGiven},
      {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerify}};
  for (const auto& [name, type] : kTypes)
    if (v == name) return type;
  fail(node, path + ": unknown client_auth_type " + quoted(v) +
                 " (want NoClientCert, RequestClientCert, RequireAnyClientCert, "
                 "VerifyClientCertIfGiven or RequireAndVerifyClientCert)");
}

// A list of texts; null and [] are empty.
std::vector<std::pair<std::string, YAML::Node>> textList(const YAML::Node& node,
                                                         const std::string& path) {
  std::vector<std::pair<std::string, YAML::Node>> out;
  if (node.IsNull()) return out;
  if (!node.IsSequence()) fail(node, path + ": expected a list of texts");
  for (const YAML::Node& item : node) out.emplace_back(text(item, path), item);
  return out;
}

// The TLS 1.2 suites that may be configured: AEAD ciphers with an ECDHE key exchange,
// the same ones that are served when none are.
struct KnownSuite {
  const char* name;
  const char* kx;
  const char* cipher;
};
constexpr KnownSuite kSuites[] = {
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA", "AES-128-GCM"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA", "AES-256-GCM"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA", "CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", "ECDHE-ECDSA", "CHACHA20-POLY1305"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA", "AES-128-GCM"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA", "AES-256-GCM"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA", "CHACHA20-POLY1305"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", "ECDHE-RSA", "CHACHA20-POLY1305"},
};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != s.npos; }

// Why a suite name that is not in kSuites is refused.
std::string refusedSuite(const std::string& name) {
  if (name == "TLS_AES_128_GCM_SHA256" || name == "TLS_AES_256_GCM_SHA384" ||
      name == "TLS_CHACHA20_POLY1305_SHA256")
    return "is a TLS 1.3 suite; TLS 1.3 suites are not configurable (all of them are AEAD "
           "suites and served); list TLS 1.2 suites only";
  const bool named = name.rfind("TLS_", 0) == 0 && contains(name, "_WITH_");
  if (named && (contains(name, "_CBC_") || contains(name, "RC4") || contains(name, "NULL")))
    return "is not an AEAD suite (a CBC or stream cipher with a separate MAC); only AEAD "
           "suites with an ECDHE key exchange are served";
  if (named && (contains(name, "_GCM_") || contains(name, "CHACHA20") || contains(name, "CCM")))
    return "has no ECDHE key exchange (forward secrecy) or a cipher that is not served; only "
           "AES-GCM and ChaCha20-Poly1305 suites with an ECDHE key exchange are served";
  return "is not a TLS 1.2 cipher suite name";
}

const char* group(const std::string& curve) {
  static const std::pair<const char*, const char*> kCurves[] = {
      {"CurveP256", "GROUP-SECP256R1"},
      {"CurveP384", "GROUP-SECP384R1"},
      {"CurveP521", "GROUP-SECP521R1"},
      {"X25519", "GROUP-X25519"}};
  for (const auto& [name, g] : kCurves)
    if (curve == name) return g;
  return nullptr;
}

// The usual text of an IP address, or |s| itself when it is none.
std::string sanText(const std::string& s) {
  unsigned char addr[16];
  char buf[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), addr) == 1)
    return inet_ntop(AF_INET, addr, buf, sizeof buf) != nullptr ? buf : s;
  if (inet_pton(AF_INET6, s.c_str(), addr) == 1)
    return inet_ntop(AF_INET6, addr, buf, sizeof buf) != nullptr ? buf : s;
  return s;
}

// Longer names do not occur in certificates that clients use; the bound keeps a check
// of one certificate cheap.
constexpr std::size_t kMaxSAN = 1024;
constexpr std::size_t kMaxSANs = 256;

void parseTLSExtras(const YAML::Node& node, const std::string& path, std::string_view fileName,
                    TLSSettings* tls) {
  if (const YAML::Node n = node["cipher_suites"]) {
    tls->suitesWhere = yamlPosition(fileName, n.Mark());
    for (const auto& entry : textList(n, path + ".cipher_suites")) {
      const std::string& name = entry.first;
      const YAML::Node& item = entry.second;
      const KnownSuite* known = std::find_if(std::begin(kSuites), std::end(kSuites),
                                             [&](const KnownSuite& k) { return name == k.name; });
      if (known == std::end(kSuites))
        fail(item, path + ".cipher_suites: " + quoted(name) + " " + refusedSuite(name));
      tls->suites.push_back({name, known->kx, known->cipher});
    }
    if (tls->minVersion > 12 && !tls->suites.empty())
      fail(n, path + ".cipher_suites: only TLS 1.2 suites are configurable, and min_version "
                     "TLS13 serves no TLS 1.2");
  }
  if (const YAML::Node n = node["curve_preferences"]) {
    for (const auto& [name, item] : textList(n, path + ".curve_preferences")) {
      const char* g = group(name);
      if (g == nullptr)
        fail(item, path + ".curve_preferences: unknown curve " + quoted(name) +
                       " (want CurveP256, CurveP384, CurveP521 or X25519)");
      if (std::find(tls->groups.begin(), tls->groups.end(), g) == tls->groups.end())
        tls->groups.push_back(g);
    }
  }
  // The server's order is always used; false is accepted as the exporters' shared
  // format's runtime ignores it too.
  if (const YAML::Node n = node["prefer_server_cipher_suites"]) {
    const std::string v = text(n, path + ".prefer_server_cipher_suites");
    if (v != "true" && v != "false")
      fail(n, path + ".prefer_server_cipher_suites: expected true or false");
  }
  if (const YAML::Node n = node["client_allowed_sans"]) {
    const auto sans = textList(n, path + ".client_allowed_sans");
    if (sans.size() > kMaxSANs)
      fail(n, path + ".client_allowed_sans: more than " + std::to_string(kMaxSANs) + " names");
    for (const auto& [name, item] : sans) {
      if (name.empty() || name.size() > kMaxSAN ||
          std::any_of(name.begin(), name.end(), [](char c) {
            return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) > 0x7e;
          }))
        fail(item, path + ".client_allowed_sans: want 1 to 1024 printable ASCII characters "
                          "without spaces");
      tls->allowedSANs.push_back(sanText(name));
    }
    const bool verifies = tls->clientAuth == ClientAuth::kVerifyIfGiven ||
                          tls->clientAuth == ClientAuth::kRequireAndVerify;
    if (!sans.empty() && !verifies)
      fail(n, path + ".client_allowed_sans: needs client_auth_type VerifyClientCertIfGiven or "
                     "RequireAndVerifyClientCert; without verified client certificates it "
                     "would check nothing");
  }
}

std::string resolvePath(std::string_view fileName, const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  const std::size_t slash = fileName.rfind('/');
  if (slash == std::string_view::npos) return path;
  return std::string(fileName.substr(0, slash + 1)) + path;
}

// bcrypt: "$2a$", "$2b$" or "$2y$", a two-digit cost from 04 to 31, "$", 22 characters of
// salt and 31 of hash from its alphabet.
bool bcryptHash(std::string_view h) {
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (!std::isdigit(static_cast<unsigned char>(h[4])) ||
      !std::isdigit(static_cast<unsigned char>(h[5])))
    return false;
  const int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (const char c : h.substr(7)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// The response headers an operator may add: the security headers of the exporters'
// shared format. Others could break the exposition (Content-Type, Content-Encoding).
constexpr const char* kAllowedHeaders[] = {"Strict-Transport-Security", "X-Content-Type-Options",
                                           "X-Frame-Options", "X-XSS-Protection",
                                           "Content-Security-Policy"};
constexpr std::size_t kMaxHeaderValue = 4096;

void parseTLS(const YAML::Node& node, std::string_view fileName, TLSSettings* tls) {
  const std::string path = "tls_server_config";
  if (node.IsNull()) return;
  checkMap(node, path,
           {"cert_file", "key_file", "client_auth_type", "client_ca_file", "min_version",
            "max_version", "cipher_suites", "curve_preferences", "prefer_server_cipher_suites",
            "client_allowed_sans"});
  tls->enabled = true;
  auto file = [&](const char* key, std::string* out, std::string* at) {
    const YAML::Node n = node[key];
    if (!n) return;
    const std::string p = text(n, path + "." + key);
    if (p.empty()) fail(n, path + "." + key + ": must not be empty");
    *out = resolvePath(fileName, p);
    *at = yamlPosition(fileName, n.Mark());
  };
  file("cert_file", &tls->certFile, &tls->certWhere);
  file("key_file", &tls->keyFile, &tls->keyWhere);
  file("client_ca_file", &tls->clientCAFile, &tls->clientCAWhere);
  if (tls->certFile.empty()) fail(node, path + ": cert_file is required");
  if (tls->keyFile.empty()) fail(node, path + ": key_file is required");
  if (node["client_auth_type"])
    tls->clientAuth = clientAuth(node["client_auth_type"], path + ".client_auth_type");
  if (node["min_version"]) tls->minVersion = tlsVersion(node["min_version"], path + ".min_version");
  if (node["max_version"]) tls->maxVersion = tlsVersion(node["max_version"], path + ".max_version");
  if (tls->minVersion > tls->maxVersion)
    fail(node["max_version"] ? node["max_version"] : node["min_version"],
         path + ": min_version is above max_version");
  if (tls->maxVersion < 12)
    fail(node["max_version"], path + ".max_version: TLS 1.0 and 1.1 have no AEAD cipher suite, "
                                     "the only ones served; want TLS12 or TLS13");
  const bool verifies = tls->clientAuth == ClientAuth::kVerifyIfGiven ||
                        tls->clientAuth == ClientAuth::kRequireAndVerify;
  if (verifies && tls->clientCAFile.empty())
    fail(node["client_auth_type"], path + ": client_auth_type " +
                                       quoted(node["client_auth_type"].Scalar()) +
                                       " needs client_ca_file");
  if (!verifies && !tls->clientCAFile.empty())
    fail(node["client_ca_file"], path + ": client_ca_file is only used with client_auth_type "
                                        "VerifyClientCertIfGiven or RequireAndVerifyClientCert");
  parseTLSExtras(node, path, fileName, tls);
}

void parseServer(const YAML::Node& node, WebConfig* out) {
  const std::string path = "http_server_config";
  if (node.IsNull()) return;
  checkMap(node, path, {"headers", "http2"});
  if (const YAML::Node h2 = node["http2"]) {
    const std::string v = text(h2, path + ".http2");
    if (v != "true" && v != "false") fail(h2, path + ".http2: expected true or false");
  }
  const YAML::Node headers = node["headers"];
  if (!headers || headers.IsNull()) return;
  if (!headers.IsMap()) fail(headers, path + ".headers: expected a mapping of names to values");
  std::set<std::string> seen;
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    const std::string name = text(it->first, path + ".headers");
    const char* const* known = std::find_if(
        std::begin(kAllowedHeaders), std::end(kAllowedHeaders),
        [&](const char* k) { return strcasecmp(k, name.c_str()) == 0; });
    if (known == std::end(kAllowedHeaders))
      fail(it->first, path + ".headers: header " + quoted(name) +
                          " cannot be set (allowed: Strict-Transport-Security, "
                          "X-Content-Type-Options, X-Frame-Options, X-XSS-Protection, "
                          "Content-Security-Policy)");
    if (!seen.insert(*known).second)
      fail(it->first, path + ".headers: duplicate header " + quoted(name));
    const std::string value = text(it->second, path + ".headers." + name);
    if (value.empty() || value.size() > kMaxHeaderValue ||
        std::any_of(value.begin(), value.end(), [](char c) {
          return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e;
        }))
      fail(it->second, path + ".headers." + name +
                           ": want 1 to 4096 printable ASCII characters");
    out->headers.emplace_back(*known, value);
  }
}

void parseUsers(const YAML::Node& node, WebConfig* out) {
  const std::string path = "basic_auth_users";
  if (node.IsNull()) return;
  if (!node.IsMap()) fail(node, path + ": expected a mapping of user names to bcrypt hashes");
  std::set<std::string> seen;
  for (auto it = node.begin(); it != node.end(); ++it) {
    const std::string user = text(it->first, path);
    if (user.empty() || user.find(':') != std::string::npos ||
        std::any_of(user.begin(), user.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
      fail(it->first, path + ": invalid user name " + quoted(user) +
                          " (not empty, no ':' and no control characters)");
    if (!seen.insert(user).second) fail(it->first, path + ": duplicate user " + quoted(user));
    // The hash is a secret too: it is never repeated in a message.
    const std::string hash = text(it->second, path + "." + user);
    if (!bcryptHash(hash))
      fail(it->second, path + "." + user + ": not a bcrypt hash ($2a$, $2b$ or $2y$)");
    out->users.emplace_back(user, hash);
  }
}

bool readPEM(const std::string& file, const std::string& at, const char* what, std::string* out,
             std::string* err) {
  const std::string why = readBoundedFile(file, kMaxCertificateBytes, out);
  if (why.empty()) return true;
  *err = at + ": " + what + ": cannot read " + file + ": " + why;
  return false;
}

// bcrypt over |password| with the setting of |hash|: the hash it gives.
std::string bcrypt(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  const char* h = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
  return h != nullptr ? std::string(h) : std::string();
}

// Credentials that passed the bcrypt check, so that a scraper's every request does not
// cost one: SHA-256 digests of the user's hash and the password, never the password
// itself. A digest depends on the hash, so a user whose hash changes is checked anew.
constexpr std::size_t kGoodCredentials = 64;
// bcrypt checks that run at once; more wait, so that wrong passwords cannot take every
// core. The connection deadlines bound the wait.
constexpr std::ptrdiff_t kConcurrentChecks = 4;

using Digest = std::array<unsigned char, 32>;

std::optional<Digest> credentialDigest(const std::string& hash, const std::string& password) {
  std::string data = hash;
  data.push_back('\0');
  data += password;
  Digest d{};
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), d.data()) < 0)
    return std::nullopt;
  return d;
}

class GoodCredentials {
 public:
  bool Has(const Digest& d) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return std::find(good_.begin(), good_.end(), d) != good_.end();
  }
  void Add(const Digest& d) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (std::find(good_.begin(), good_.end(), d) != good_.end()) return;
    if (good_.size() == kGoodCredentials) good_.pop_front();
    good_.push_back(d);
  }

 private:
  Mutex mu_;
  std::deque<Digest> good_ GUARDED_BY(mu_);
};

GoodCredentials goodCredentials;
std::counting_semaphore<kConcurrentChecks> checkSlots(kConcurrentChecks);

// Equal in time that depends on the lengths only.
bool sameText(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::optional<WebConfig> parseWebConfig(std::string_view yaml, std::string_view fileName,
                                        std::string* err) {
  WebConfig out;
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    if (root.IsNull()) return out;
    checkMap(root, "web configuration",
             {"tls_server_config", "http_server_config", "basic_auth_users"});
    if (const YAML::Node n = root["tls_server_config"]) parseTLS(n, fileName, &out.tls);
    if (const YAML::Node n = root["http_server_config"]) parseServer(n, &out);
    if (const YAML::Node n = root["basic_auth_users"]) parseUsers(n, &out);
  } catch (const YamlFault& f) {
    *err = yamlPosition(fileName, f.mark) + ": " + f.what;
    return std::nullopt;
  } catch (const YAML::Exception& e) {
    *err = yamlPosition(fileName, e.mark) + ": yaml: " + e.msg;
    return std::nullopt;
  }
  return out;
}

bool loadWebConfig(const std::string& path, WebConfig* out, std::string* err) {
  std::string yaml;
  const std::string why = readBoundedFile(path, kMaxWebConfigBytes, &yaml);
  if (!why.empty()) {
    *err = "cannot read " + path + ": " + why;
    return false;
  }
  std::optional<WebConfig> c = parseWebConfig(yaml, path, err);
  if (!c) return false;
  TLSSettings& tls = c->tls;
  if (tls.enabled) {
    if (!readPEM(tls.certFile, tls.certWhere, "cert_file", &tls.cert, err) ||
        !readPEM(tls.keyFile, tls.keyWhere, "key_file", &tls.key, err))
      return false;
    if (!tls.clientCAFile.empty() &&
        !readPEM(tls.clientCAFile, tls.clientCAWhere, "client_ca_file", &tls.clientCA, err))
      return false;
    gnutls_certificate_credentials_t cred = nullptr;
    if (gnutls_certificate_allocate_credentials(&cred) < 0) {
      *err = "cannot allocate TLS credentials";
      return false;
    }
    const gnutls_datum_t cert{reinterpret_cast<unsigned char*>(tls.cert.data()),
                              static_cast<unsigned>(tls.cert.size())};
    const gnutls_datum_t key{reinterpret_cast<unsigned char*>(tls.key.data()),
                             static_cast<unsigned>(tls.key.size())};
    int rc = gnutls_certificate_set_x509_key_mem2(cred, &cert, &key, GNUTLS_X509_FMT_PEM,
                                                  nullptr, 0);
    if (rc >= 0) {
      // The key exchange that the certificate can sign: the suites of it are served.
      gnutls_x509_crt_t* chain = nullptr;
      unsigned chainSize = 0;
      if (gnutls_certificate_get_x509_crt(cred, 0, &chain, &chainSize) >= 0) {
        if (chainSize > 0) {
          const int pk = gnutls_x509_crt_get_pk_algorithm(chain[0], nullptr);
          tls.ecdsaKey = pk == GNUTLS_PK_ECDSA || pk == GNUTLS_PK_EDDSA_ED25519 ||
                         pk == GNUTLS_PK_EDDSA_ED448;
        }
        for (unsigned i = 0; i < chainSize; ++i) gnutls_x509_crt_deinit(chain[i]);
        gnutls_free(chain);
      }
    }
    const char* const kx = tls.ecdsaKey ? "ECDHE-ECDSA" : "ECDHE-RSA";
    if (rc < 0) {
      *err = tls.keyWhere + ": key_file: " + tls.keyFile + " with " + tls.certFile + ": " +
             gnutls_strerror(rc);
    } else if (!tls.suites.empty() &&
               std::none_of(tls.suites.begin(), tls.suites.end(),
                            [&](const TLSSettings::Suite& s) { return s.kx == kx; })) {
      *err = tls.suitesWhere + ": tls_server_config.cipher_suites: no suite for the " +
             (tls.ecdsaKey ? "ECDSA" : "RSA") + " key of " + tls.certFile + " (want " +
             (tls.ecdsaKey ? "TLS_ECDHE_ECDSA_WITH_..." : "TLS_ECDHE_RSA_WITH_...") + ")";
      rc = -1;
    } else if (!tls.clientCA.empty()) {
      const gnutls_datum_t ca{reinterpret_cast<unsigned char*>(tls.clientCA.data()),
                              static_cast<unsigned>(tls.clientCA.size())};
      rc = gnutls_certificate_set_x509_trust_mem(cred, &ca, GNUTLS_X509_FMT_PEM);
      if (rc <= 0)
        *err = tls.clientCAWhere + ": client_ca_file: " + tls.clientCAFile + ": " +
               (rc < 0 ? gnutls_strerror(rc) : "no certificate in it");
      if (rc == 0) rc = -1;
    }
    gnutls_certificate_free_credentials(cred);
    if (rc < 0) return false;
  }
  *out = std::move(*c);
  return true;
}

std::string tlsPriorities(const TLSSettings& tls) {
  // TLS 1.0 and 1.1 have no AEAD suite: they are never offered.
  std::string p = "NORMAL:-VERS-ALL";
  for (int v = tls.maxVersion; v >= std::max(tls.minVersion, 12); --v)
    p += ":+VERS-TLS1." + std::to_string(v - 10);
  // AEAD suites only (no CBC), in this order whatever the client prefers; key exchange
  // with forward secrecy only, over the groups that clients send a key share for first
  // (X25519 before P-256 saves a TLS 1.3 client a second ClientHello). Renegotiation is
  // GnuTLS's safe form only, and the transport refuses one that the client starts
  // (tls_transport.h); %SAFE_RENEGOTIATION would also refuse the first handshake of a
  // TLS 1.3 client that does not send the extension, which TLS 1.3 has no use for.
  std::string ciphers = ":+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305";
  std::string kx = ":+ECDHE-ECDSA:+ECDHE-RSA";
  if (!tls.suites.empty()) {
    // The certificate's key decides the key exchange, so the suites of the other kind
    // are never served; GnuTLS takes the ciphers for TLS 1.3 from the same list.
    kx = tls.ecdsaKey ? ":+ECDHE-ECDSA" : ":+ECDHE-RSA";
    ciphers.clear();
    for (const TLSSettings::Suite& s : tls.suites) {
      const std::string c = ":+" + s.cipher;
      if (s.kx == kx.substr(2) && !contains(ciphers + ":", c + ":")) ciphers += c;
    }
  }
  std::string groups = ":+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1";
  if (!tls.groups.empty()) {
    groups.clear();
    for (const std::string& g : tls.groups) groups += ":+" + g;
  }
  p += ":-CIPHER-ALL" + ciphers + ":-MAC-ALL:+AEAD:-KX-ALL" + kx + ":-GROUP-ALL" + groups +
       ":%SERVER_PRECEDENCE";
  return p;
}

bool certificateHasSAN(std::string_view der, const std::vector<std::string>& allowed) {
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return false;
  const gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                            static_cast<unsigned>(der.size())};
  bool found = false;
  if (gnutls_x509_crt_import(crt, &data, GNUTLS_X509_FMT_DER) >= 0) {
    // The number of names a certificate may carry is bounded too, so that one check
    // stays cheap whatever a client sends.
    for (unsigned i = 0; i < 1024 && !found; ++i) {
      char name[kMaxSAN + 1];
      std::size_t size = sizeof name;
      unsigned critical = 0;
      const int type = gnutls_x509_crt_get_subject_alt_name(crt, i, name, &size, &critical);
      if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
      if (type < 0) continue;  // too long to be allowed, or not readable
      std::string got;
      if (type == GNUTLS_SAN_IPADDRESS) {
        char buf[INET6_ADDRSTRLEN];
        const int family = size == 4 ? AF_INET : size == 16 ? AF_INET6 : AF_UNSPEC;
        if (family == AF_UNSPEC || inet_ntop(family, name, buf, sizeof buf) == nullptr) continue;
        got = buf;
      } else if (type == GNUTLS_SAN_DNSNAME || type == GNUTLS_SAN_RFC822NAME ||
                 type == GNUTLS_SAN_URI) {
        got.assign(name, size);
      } else {
        continue;
      }
      found = std::find(allowed.begin(), allowed.end(), got) != allowed.end();
    }
  }
  gnutls_x509_crt_deinit(crt);
  return found;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t pad = last ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0) : 0;
    int v[4] = {0, 0, 0, 0};
    for (std::size_t k = 0; k < 4 - pad; ++k) {
      v[k] = value(text[i + k]);
      if (v[k] < 0) return std::nullopt;
    }
    const unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                       (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

bool checkBasicAuth(const WebConfig& config, std::string_view authorization) {
  constexpr std::string_view kScheme = "Basic ";
  constexpr std::size_t kMaxCredentials = 4096;
  // Tried for an unknown user, so that it costs as much as a known one. Cost 10, the
  // usual one of the hashes that htpasswd and the exporters' tools make.
  static const std::string kUnknownUser = [] {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt) == nullptr) return std::string();
    return bcrypt("", salt);
  }();
  if (authorization.size() <= kScheme.size() || authorization.size() > kMaxCredentials ||
      strncasecmp(authorization.data(), kScheme.data(), kScheme.size()) != 0)
    return false;
  std::string_view encoded = authorization.substr(kScheme.size());
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  const std::optional<std::string> plain = decodeBase64(encoded);
  if (!plain) return false;
  const std::size_t colon = plain->find(':');
  if (colon == std::string::npos) return false;
  const std::string user = plain->substr(0, colon);
  const std::string password = plain->substr(colon + 1);
  const std::string* hash = &kUnknownUser;
  bool known = false;
  for (const auto& [name, h] : config.users) {
    if (name == user) {
      hash = &h;
      known = true;
    }
  }
  if (hash->empty() || password.find('\0') != std::string::npos) return false;
  const std::optional<Digest> digest = known ? credentialDigest(*hash, password) : std::nullopt;
  if (digest && goodCredentials.Has(*digest)) return true;
  checkSlots.acquire();
  const std::string got = bcrypt(password, *hash);
  checkSlots.release();
  const bool good = sameText(got, *hash) && known;
  if (good && digest) goodCredentials.Add(*digest);
  return good;
}

}  // namespace echoround::exporter
