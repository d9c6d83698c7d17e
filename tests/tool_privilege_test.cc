// The tool installed for ordinary users: a copy with the raw-socket capability
// (setcap cap_net_raw+ep) run as user and group 65534, next to a copy without it. A
// program that gains a capability from its file runs in the C library's secure mode,
// which drops LOCALDOMAIN, RES_OPTIONS and HOSTALIASES from its environment before any
// code of its own runs; so none of them can steer where its DNS queries go or which
// names they ask for. An ordinary process keeps them, and libresolv's initialization
// reads LOCALDOMAIN (the search list) and RES_OPTIONS (ndots, attempts, timeout, ...),
// both of which the tool's lookup takes from it. HOSTALIASES is read only by
// res_search(), which the tool does not use, so it changes nothing for the tool in
// either mode; getent, which goes through res_search(), shows the difference instead.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace echoround::testutil {
namespace {

constexpr const char kNobody[] = "65534";
const std::string kDenied = "listen ip4:icmp : socket: operation not permitted\n";

// True when |program| is found on PATH.
bool onPath(const std::string& program) {
  return runProcess({"sh", "-c", "command -v " + program}).exitCode == 0;
}

// Runs the command as user and group 65534 with no supplementary groups and no
// inheritable (hence no ambient) capabilities: whatever privilege it has comes from
// the file it executes.
std::vector<std::string> asNobody(std::vector<std::string> argv) {
  std::vector<std::string> full = {"setpriv",       std::string("--reuid=") + kNobody,
                                   std::string("--regid=") + kNobody,
                                   "--clear-groups", "--inh-caps=-all",
                                   "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// A folder under /tmp that user 65534 can read and search, with two copies of the tool:
// |withCap| carries cap_net_raw+ep, |withoutCap| no capability.
class Privilege : public testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs root to set file capabilities and change user";
    for (const char* tool : {"setcap", "setpriv"}) {
      if (!onPath(tool)) GTEST_SKIP() << "needs " << tool << " (packages libcap2-bin, util-linux)";
    }
    ECHOROUND_REQUIRE_RAW_SOCKETS();  // a capability outside our bounding set is never gained
    ECHOROUND_REQUIRE_NETNS();
    char tmpl[] = "/tmp/ertprivXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    withCap = dir + "/echoround";
    withoutCap = dir + "/echoround-plain";
    Install(toolPath(), withCap, true);
    Install(toolPath(), withoutCap, false);
    if (HasFailure() || IsSkipped()) return;
    // The user must be able to start the copies at all (a noexec /tmp would stop it).
    ProcResult help = runProcess(asNobody({withoutCap, "-h"}));
    if (help.exitCode != 2) GTEST_SKIP() << "user " << kNobody << " cannot run " << withoutCap;
    std::string why;
    ns = NetNS::Create(&why);
    ASSERT_TRUE(ns) << why;
  }

  void TearDown() override {
    server.reset();
    ns.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // Copies |from| to |to| (mode 0755), with cap_net_raw+ep when |cap|; skips the test
  // when the file system takes no capabilities.
  void Install(const std::string& from, const std::string& to, bool cap) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << "copy " << from << ": " << ec.message();
    ASSERT_EQ(chmod(to.c_str(), 0755), 0);
    if (!cap) return;
    ProcResult set = runProcess({"setcap", "cap_net_raw+ep", to});
    if (set.exitCode != 0) GTEST_SKIP() << "setcap on " << to << " failed: " << set.err;
  }

  ProcResult InNS(const std::vector<std::string>& argv,
                  const std::vector<std::string>& env = {}) const {
    ProcOptions opts;
    opts.env = env;
    opts.timeout = std::chrono::seconds(20);
    return ns->Exec(argv, opts);
  }

  // Starts tests/dns/dnsserver.py with |zone| on 127.0.0.1 inside the namespace.
  void Serve(const std::string& zone) {
    zonePath = dir + "/zone.json";
    logPath = dir + "/dns.log";
    std::ofstream(zonePath) << zone;
    server = ns->Spawn({"python3", testDir() + "/dns/dnsserver.py", zonePath}, logPath);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (readFile(logPath).find("ready\n") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "DNS server did not start: " << readFile(logPath);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The queries the server has seen, one "NAME TYPE" per line.
  std::string Queries() const {
    std::string out;
    for (const std::string& line : splitLines(readFile(logPath)))
      if (line.rfind("query ", 0) == 0) out += line.substr(6) + "\n";
    return out;
  }

  std::string dir, withCap, withoutCap, zonePath, logPath;
  std::unique_ptr<NetNS> ns;
  std::unique_ptr<Child> server;
};

TEST_F(Privilege, WithTheCapabilityAnOrdinaryUserPingsLoopback) {
  EXPECT_EQ(runProcess(asNobody({"id", "-u"})).out, std::string(kNobody) + "\n");
  ProcResult r = InNS(asNobody({withCap, "-host", "127.0.0.1", "-c", "2"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "List of addresses:");
  EXPECT_EQ(lines[1], "\t 127.0.0.1");
  for (size_t i = 2; i < 4; ++i) {
    const std::string head = "IP Addr: 127.0.0.1 receive, RTT: ";
    EXPECT_EQ(lines[i].rfind(head, 0), 0u) << lines[i];
    EXPECT_NE(lines[i], head + "0s");  // our own namespace: no foreign replies
  }
  EXPECT_EQ(lines[4], "finished");
}

TEST_F(Privilege, WithoutTheCapabilityTheSameUserGetsTheSocketErrorEveryCycle) {
  ProcResult r = InNS(asNobody({withoutCap, "-host", "127.0.0.1"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "List of addresses:\n\t 127.0.0.1\n" + kDenied + kDenied + kDenied + "finished\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Privilege, SecureModeDropsTheResolverVariablesFromTheEnvironment) {
  // A copy of env(1) with the same capability shows what such a program is left with.
  const std::string env = dir + "/env";
  Install("/usr/bin/env", env, true);
  const std::vector<std::string> vars = {"LOCALDOMAIN=evil.test", "RES_OPTIONS=ndots:15",
                                         "HOSTALIASES=/tmp/aliases", "ECHOROUND_PROBE=1"};
  ProcOptions opts;
  opts.env = vars;
  const std::string secure = runProcess(asNobody({env}), opts).out;
  const std::string plain = runProcess(asNobody({"env"}), opts).out;
  for (const std::string& v : vars) {
    SCOPED_TRACE(v);
    EXPECT_NE(plain.find(v + "\n"), std::string::npos);
    const bool kept = v.rfind("ECHOROUND_PROBE=", 0) == 0;
    EXPECT_EQ(secure.find(v.substr(0, v.find('=') + 1)) != std::string::npos, kept) << secure;
  }
}

TEST_F(Privilege, ResolverVariablesSteerNoQueryOfTheCapableTool) {
  ns->WriteEtc("resolv.conf",
               "nameserver 127.0.0.1\nsearch corp.test\noptions timeout:1 attempts:1\n");
  ns->WriteEtc("hosts", "127.0.0.1 localhost\n");
  ns->WriteEtc("nsswitch.conf", "hosts: files dns\n");
  Serve(R"({
    "web.corp.test": {"a": ["192.0.2.44"]},
    "web.lab.test": {"a": ["192.0.2.45"]},
    "web.evil.test": {"a": ["192.0.2.66"]},
    "web.lab.test.corp.test": {"a": ["192.0.2.99"]},
    "web.alias.test": {"a": ["192.0.2.88"]}
  })");
  const std::string aliases = dir + "/aliases";
  std::ofstream(aliases) << "web web.alias.test\n";
  ASSERT_EQ(chmod(aliases.c_str(), 0644), 0);
  const std::string getent = dir + "/getent";
  Install("/usr/bin/getent", getent, true);

  const struct {
    const char* variable;
    bool tool;              // the tool, or getent (which reads HOSTALIASES)
    const char* host;
    const char* plainOut;   // in the output of the ordinary run
    const char* secureOut;  // in the output of the capable run as user 65534
    const char* steered;    // the name that the variable makes the resolver ask
    bool plainAsks;         // whether the ordinary run asks it
  } kCases[] = {
      {"", true, "web", "\t 192.0.2.44\n", "\t 192.0.2.44\n", "web.corp.test", true},
      // Replaces the search list.
      {"LOCALDOMAIN=evil.test", true, "web", "\t 192.0.2.66\n", "\t 192.0.2.44\n",
       "web.evil.test", true},
      // Fewer dots than ndots: the search list is tried first.
      {"RES_OPTIONS=ndots:15", true, "web.lab.test", "\t 192.0.2.99\n", "\t 192.0.2.45\n",
       "web.lab.test.corp.test", true},
      {"HOSTALIASES=", true, "web", "\t 192.0.2.44\n", "\t 192.0.2.44\n", "web.alias.test",
       false},
      {"HOSTALIASES=", false, "web", "192.0.2.88", "192.0.2.44", "web.alias.test", true},
  };
  for (const auto& c : kCases) {
    std::string variable = c.variable;
    if (variable == "HOSTALIASES=") variable += aliases;
    SCOPED_TRACE(variable + (c.tool ? " (tool)" : " (getent)"));
    std::vector<std::string> env;
    if (!variable.empty()) env.push_back(variable);
    const std::vector<std::string> args =
        c.tool ? std::vector<std::string>{"-host", c.host, "-c", "0"}
               : std::vector<std::string>{"hosts", c.host};
    auto command = [&](const std::string& program) {
      std::vector<std::string> argv = {program};
      argv.insert(argv.end(), args.begin(), args.end());
      return argv;
    };

    // Ordinary: root runs a copy without file capabilities (getent from the system).
    const std::string before = Queries();
    ProcResult plain = InNS(command(c.tool ? withoutCap : "getent"), env);
    const std::string plainQueries = Queries().substr(before.size());
    EXPECT_NE(plain.out.find(c.plainOut), std::string::npos) << plain.out << plain.err;
    EXPECT_EQ(plainQueries.find(std::string(c.steered) + " A\n") != std::string::npos,
              c.plainAsks)
        << plainQueries;

    // Secure: user 65534 runs the copy that gains CAP_NET_RAW from its file.
    const std::string middle = Queries();
    ProcResult secure = InNS(asNobody(command(c.tool ? withCap : getent)), env);
    const std::string secureQueries = Queries().substr(middle.size());
    EXPECT_NE(secure.out.find(c.secureOut), std::string::npos) << secure.out << secure.err;
    if (variable.empty()) {
      EXPECT_NE(secureQueries.find(std::string(c.steered) + " A\n"), std::string::npos)
          << secureQueries;
    } else {
      EXPECT_EQ(secureQueries.find(c.steered), std::string::npos) << secureQueries;
    }
    if (c.tool) {
      EXPECT_EQ(secure.exitCode, 0) << secure.err;
      EXPECT_EQ(secure.err, "");
    }
  }
}

}  // namespace
}  // namespace echoround::testutil
