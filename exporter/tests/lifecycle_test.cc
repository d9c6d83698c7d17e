#include "exporter/http/lifecycle.h"

#include <gtest/gtest.h>

namespace echoround::exporter {
namespace {

TEST(CrossSiteRefusal, AdmitsCommandLineClientsAndTheOwnOriginOnly) {
  const struct {
    const char* why;
    const char* origin;
    const char* fetchSite;
    const char* host;
    bool refused;
  } kCases[] = {
      {"curl: neither header", "", "", "127.0.0.1:9719", false},
      {"curl to a name", "", "", "exporter.example:9719", false},
      {"HTTP/1.0 without Host", "", "", "", false},
      {"the own origin", "http://127.0.0.1:9719", "same-origin", "127.0.0.1:9719", false},
      {"the own origin over TLS", "https://[::1]:9719", "", "[::1]:9719", false},
      {"localhost", "http://localhost:9719", "same-origin", "localhost:9719", false},
      {"typed into the address bar", "", "none", "127.0.0.1:9719", false},
      {"case of scheme and value", "HTTP://LocalHost:9719", "Same-Origin", "localhost:9719", false},
      {"a sandboxed or local page", "null", "", "127.0.0.1:9719", true},
      {"another site", "http://attacker.example", "cross-site", "127.0.0.1:9719", true},
      {"another site, Origin alone", "https://attacker.example", "", "127.0.0.1:9719", true},
      {"Sec-Fetch-Site alone", "", "cross-site", "127.0.0.1:9719", true},
      {"a sibling host", "http://other.example.net", "same-site", "127.0.0.1:9719", true},
      {"same-site with the own origin", "http://127.0.0.1:9719", "same-site", "127.0.0.1:9719", true},
      {"another port", "http://127.0.0.1:8080", "", "127.0.0.1:9719", true},
      {"a longer host", "http://127.0.0.10:9719", "", "127.0.0.1:9719", true},
      {"a path in the origin", "http://127.0.0.1:9719/", "", "127.0.0.1:9719", true},
      {"another scheme", "ftp://127.0.0.1:9719", "", "127.0.0.1:9719", true},
      {"Origin without Host", "http://127.0.0.1:9719", "", "", true},
      {"a name pointed at the exporter", "http://rebound.example:9719", "same-origin",
       "rebound.example:9719", true},
      {"same-origin to a name", "", "same-origin", "rebound.example:9719", true},
      {"unknown Sec-Fetch-Site", "", "maybe", "127.0.0.1:9719", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(!crossSiteRefusal(c.origin, c.fetchSite, c.host).empty(), c.refused)
        << crossSiteRefusal(c.origin, c.fetchSite, c.host);
  }
  EXPECT_EQ(crossSiteRefusal("null", "", "127.0.0.1:9719"), "a request of another origin (Origin: null)");
  EXPECT_EQ(crossSiteRefusal("", "cross-site", "127.0.0.1:9719"),
            "a request of another site (Sec-Fetch-Site: cross-site)");
}

}  // namespace
}  // namespace echoround::exporter
