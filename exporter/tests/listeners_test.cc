#include "exporter/http/listeners.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace echoround::exporter {
namespace {

// What socket activation's variables say before any descriptor is looked at: none
// passed, passed to another process, or a count that is no count.
TEST(PassedListeners, RefusesAnEnvironmentThatPassesNoneToThisProcess) {
  const std::string none = "--web.systemd-socket: systemd passed no socket";
  const struct {
    const char* pid;
    const char* fds;
    std::string err;
  } kCases[] = {
      {nullptr, nullptr, none + " (LISTEN_PID or LISTEN_FDS is not set; start it from a socket unit)"},
      {"42", nullptr, none + " (LISTEN_PID or LISTEN_FDS is not set; start it from a socket unit)"},
      {nullptr, "1", none + " (LISTEN_PID or LISTEN_FDS is not set; start it from a socket unit)"},
      {"41", "1", none + " to this process (LISTEN_PID is 41, this process is 42)"},
      {"420", "1", none + " to this process (LISTEN_PID is 420, this process is 42)"},
      {"42x", "1", none + " (LISTEN_PID \"42x\" is no process id)"},
      {" 42", "1", none + " (LISTEN_PID \" 42\" is no process id)"},
      {"0", "1", none + " (LISTEN_PID \"0\" is no process id)"},
      {"", "1", none + " (LISTEN_PID \"\" is no process id)"},
      {"42", "0", none + " (LISTEN_FDS is 0)"},
      {"42", "-1", none + " (LISTEN_FDS \"-1\" is no number of descriptors)"},
      {"42", "two", none + " (LISTEN_FDS \"two\" is no number of descriptors)"},
      {"42", "99999999999999999999", none + " (LISTEN_FDS \"99999999999999999999\" is no number of descriptors)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pid ? c.pid : "(unset)") + " " + (c.fds ? c.fds : "(unset)"));
    ActivationEnvironment env;
    env.pid = c.pid;
    env.fds = c.fds;
    env.names = "http";
    env.self = 42;
    std::vector<Listener> out;
    std::string err;
    EXPECT_FALSE(passedListeners(env, &out, &err));
    EXPECT_EQ(err, c.err);
    EXPECT_TRUE(out.empty());
  }
}

TEST(SplitHostPort, TakesHostPortBracketedIPv6AndPortAlone) {
  const struct {
    const char* address;
    bool ok;
    const char* host;
    const char* port;
  } kCases[] = {
      {"127.0.0.1:9719", true, "127.0.0.1", "9719"}, {"[::1]:9719", true, "::1", "9719"},
      {":9719", true, "", "9719"},                   {"localhost:0", true, "localhost", "0"},
      {"::1:9719", false, "", ""},                   {"[::1]9719", false, "", ""},
      {"127.0.0.1", false, "", ""},                  {"127.0.0.1:", false, "", ""},
      {"127.0.0.1:65536", false, "", ""},            {"127.0.0.1:9x", false, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    std::string host, port;
    EXPECT_EQ(splitHostPort(c.address, &host, &port), c.ok);
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace
}  // namespace echoround::exporter
