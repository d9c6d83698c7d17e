#include "exporter/discovery/resolver.h"

#include <gtest/gtest.h>

namespace echoround::exporter {
namespace {

TEST(HostsLookupOrder, FollowsTheHostsLineUpToTheSourceWhoseNotFoundEndsTheLookup) {
  const struct {
    const char* why;
    const char* nsswitch;
    const char* order;
  } kCases[] = {
      {"Debian's default", "passwd: files\nhosts:          files dns\nnetworks: files\n", "fb"},
      {"DNS first", "hosts: dns files\n", "bf"},
      {"the hosts file alone", "hosts: files\n", "f"},
      {"the hosts file ends a name it lacks", "hosts: files [NOTFOUND=return] dns\n", "f"},
      {"an action list with blanks, any case", "hosts: files [ unavail=continue  notfound=RETURN ] dns\n", "f"},
      {"all but UNAVAIL end the lookup", "hosts: dns [!UNAVAIL=return] files\n", "b"},
      {"all but NOTFOUND end the lookup", "hosts: files [!NOTFOUND=return] dns\n", "fb"},
      {"NOTFOUND goes on after all", "hosts: files [NOTFOUND=return NOTFOUND=continue] dns\n", "fb"},
      {"another service's actions are its own", "hosts: files mdns4_minimal [NOTFOUND=return] dns\n", "fb"},
      {"systemd's line", "hosts: mymachines resolve [!UNAVAIL=return] files myhostname dns\n", "fb"},
      {"a comment", "hosts: dns # files\n", "b"},
      {"the first hosts line", "hosts: dns\nhosts: files\n", "b"},
      {"no hosts line", "passwd: files\n", "fb"},
      {"no known source", "hosts: resolve\n", "fb"},
      {"an empty file", "", "fb"},
      {"an unclosed action list", "hosts: files [NOTFOUND=return", "f"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(hostsLookupOrder(c.nsswitch), c.order);
  }
}

}  // namespace
}  // namespace echoround::exporter
