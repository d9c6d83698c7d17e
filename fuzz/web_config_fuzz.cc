// The exporter's reader of its web configuration (TLS, basic auth, headers). A file is
// either refused with a "FILE:LINE:COLUMN:" message, or
// holds only what the server can use: TLS with a certificate and key, verification only
// with a CA, versions in order, bcrypt hashes, headers that are printable one-liners.
#include <string>

#include "exporter/http/webconfig.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using echoround::exporter::ClientAuth;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string err;
  const std::optional<echoround::exporter::WebConfig> c =
      echoround::exporter::parseWebConfig(text, "/etc/w.yml", &err);
  if (!c) {
    FUZZ_CHECK(err.rfind("/etc/w.yml:", 0) == 0);
    return 0;
  }
  const auto& tls = c->tls;
  if (tls.enabled) {
    FUZZ_CHECK(!tls.certFile.empty() && !tls.keyFile.empty());
    FUZZ_CHECK(tls.certFile[0] == '/' && tls.keyFile[0] == '/');
    FUZZ_CHECK(tls.minVersion >= 10 && tls.minVersion <= tls.maxVersion && tls.maxVersion <= 13);
    const bool verifies = tls.clientAuth == ClientAuth::kVerifyIfGiven ||
                          tls.clientAuth == ClientAuth::kRequireAndVerify;
    FUZZ_CHECK(verifies == !tls.clientCAFile.empty());
  }
  for (const auto& [user, hash] : c->users) {
    FUZZ_CHECK(!user.empty() && user.find(':') == std::string::npos);
    FUZZ_CHECK(hash.size() == 60 && hash.rfind("$2", 0) == 0);
  }
  for (const auto& [name, value] : c->headers) {
    FUZZ_CHECK(!name.empty() && !value.empty());
    for (const char ch : value) FUZZ_CHECK(ch >= 0x20 && ch <= 0x7e);
  }
  return 0;
}
