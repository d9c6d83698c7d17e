// The tool's name lookup end to end: the real binary inside a network namespace whose
// resolver files point at a scripted DNS server running in that namespace.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil.h"

namespace echoround::testutil {
namespace {

constexpr const char kFilesDNS[] = "hosts: files dns\n";
constexpr const char kLocalhost[] = "127.0.0.1 localhost\n";
// Address space (where the build allows a limit of it) and resident memory for a tool
// run that must not keep a whole endless file.
constexpr long kMemoryLimitMiB = 512;
constexpr const char kLocalServer[] = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";

constexpr const char kZone[] = R"({
  "dual.test": {"a": ["192.0.2.2"], "aaaa": ["2001:db8::2"]},
  "six.test": {"aaaa": ["2001:db8::2"]},
  "empty.test": {},
  "alias.test": {"cname": "hop.test"},
  "hop.test": {"cname": "real.test"},
  "real.test": {"a": ["198.51.100.7", "192.0.2.2"]},
  "broken.test": {"rcode": "servfail"},
  "refused.test": {"rcode": "refused"},
  "quiet.test": {"silent": true},
  "both.test": {"a": ["198.51.100.6"]},
  "web.corp.test": {"a": ["192.0.2.44"]},
  "web.lab.test": {"a": ["192.0.2.45"]},
  "tail.test": {"a": ["192.0.2.2"], "aaaa": ["2001:db8::2"], "trailing": "00000000deadbeef"}
})";

// Two namespaces joined by a veth pair (192.0.2.1 / 2001:db8::1 here, .2 / ::2 on the
// peer, which answers pings); the tool runs "here", where a DNS server may listen.
class ToolLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    ECHOROUND_REQUIRE_NETNS();
    std::string why;
    link = NetLink::Create(&why);
    ASSERT_NE(link, nullptr) << why;
    const std::string base = "/tmp/" + link->here->name();
    zonePath = base + "-zone.json";
    logPath = base + "-dns.log";
    Configure();
    Serve(kZone);
  }

  void TearDown() override {
    server.reset();  // stops the server before the namespaces go
    if (!zonePath.empty()) std::remove(zonePath.c_str());
    if (!logPath.empty()) std::remove(logPath.c_str());
  }

  // Writes the resolver files of the tool's namespace. SetUp writes the defaults: DNS
  // from the server on 127.0.0.1, after a hosts file with localhost alone.
  void Configure(const std::string& resolv = kLocalServer, const std::string& hosts = kLocalhost,
                 const std::string& nsswitch = kFilesDNS) {
    link->here->WriteEtc("resolv.conf", resolv);
    link->here->WriteEtc("hosts", hosts);
    link->here->WriteEtc("nsswitch.conf", nsswitch);
  }

  // Starts the DNS server with |zone| (see tests/dns/dnsserver.py) on |addrs| and waits
  // until it listens; a server started before is stopped first. SetUp serves kZone.
  void Serve(const std::string& zone, const std::vector<std::string>& addrs = {}) {
    server.reset();
    std::remove(logPath.c_str());  // so that the "ready" of a server before is gone
    {
      std::ofstream out(zonePath);
      out << zone;
    }
    std::vector<std::string> argv = {"python3", testDir() + "/dns/dnsserver.py", zonePath};
    argv.insert(argv.end(), addrs.begin(), addrs.end());
    server = link->here->Spawn(argv, logPath);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (readFile(logPath).find("ready\n") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "DNS server did not start: " << readFile(logPath);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The queries the server saw, one "NAME TYPE" per line.
  std::string Queries() {
    std::string out;
    for (const std::string& line : splitLines(readFile(logPath)))
      if (line.rfind("query ", 0) == 0) out += line.substr(6) + "\n";
    return out;
  }

  // Checks that a run of "-c 1" listed |listed| in this order, then reported the peer's
  // reply and finished, with nothing on standard error.
  static void ExpectPeerPingedOnce(const ProcResult& r, const std::vector<std::string>& listed) {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), listed.size() + 3) << r.out;
    EXPECT_EQ(lines[0], "List of addresses:");
    for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(lines[1 + i], "\t " + listed[i]);
    const std::string& report = lines[1 + listed.size()];
    EXPECT_EQ(report.rfind("IP Addr: 192.0.2.2 receive, RTT: ", 0), 0u) << report;
    EXPECT_EQ(lines.back(), "finished");
  }

  ProcResult Tool(const std::string& host, const std::string& count = "0") {
    return link->here->Exec({toolPath(), "-host", host, "-c", count});
  }

  std::unique_ptr<NetLink> link;
  std::unique_ptr<Child> server;
  std::string zonePath, logPath;
};

TEST_F(ToolLookup, ListsDNSAddressesInDestinationOrderAndPingsTheIPv4One) {
  ECHOROUND_REQUIRE_RAW_SOCKETS();

  // The server sends A before AAAA; with a route to both, IPv6 (precedence 40) goes first.
  ExpectPeerPingedOnce(Tool("dual.test", "1"), {"2001:db8::2", "192.0.2.2"});
}

TEST_F(ToolLookup, UnreachableIPv6AddressesGoLast) {
  link->here->Ip("-6 addr flush dev " + link->hereIf);

  ProcResult r = Tool("dual.test");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "List of addresses:\n\t 192.0.2.2\n\t 2001:db8::2\nfinished\n");
}

TEST_F(ToolLookup, FollowsCNAMEChainsAndKeepsServerOrderOfEqualRanks) {
  // 198.51.100.7 has no route here, so 192.0.2.2 goes first; the target is the first IPv4.
  ProcResult r = Tool("alias.test");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "List of addresses:\n\t 192.0.2.2\n\t 198.51.100.7\nfinished\n");
}

TEST_F(ToolLookup, FailedDNSLookupsNameTheServerAndTheReason) {
  const struct {
    const char* host;
    const char* err;
  } kCases[] = {
      {"gone.test", "panic: lookup gone.test on 127.0.0.1:53: no such host\n"},
      {"Gone.Test.", "panic: lookup Gone.Test. on 127.0.0.1:53: no such host\n"},
      // A known name without A or AAAA records.
      {"empty.test", "panic: lookup empty.test on 127.0.0.1:53: no such host\n"},
      {"broken.test", "panic: lookup broken.test on 127.0.0.1:53: server misbehaving\n"},
      {"refused.test", "panic: lookup refused.test on 127.0.0.1:53: server misbehaving\n"},
      {"quiet.test", "panic: lookup quiet.test on 127.0.0.1:53: i/o timeout\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    ProcResult r = Tool(c.host);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(ToolLookup, IPv6OnlyNameIsListedThenHasNoSuitableAddress) {
  ProcResult r = Tool("six.test", "1");
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.out,
            "List of addresses:\n\t 2001:db8::2\naddress six.test: no suitable address found\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ToolLookup, HostsFileKeepsLineOrderAndThePingGoesToItsIPv4Address) {
  ECHOROUND_REQUIRE_RAW_SOCKETS();
  // Unsorted: ::1 would rank first by destination order.
  Configure(kLocalServer,
            "127.0.0.1 localhost\n"
            "2001:db8::2 peer.test\n"
            "192.0.2.2 other.test Peer.Test\n"
            "::1 peer.test\n");
  ExpectPeerPingedOnce(Tool("peer.test", "1"), {"2001:db8::2", "192.0.2.2", "::1"});
  EXPECT_EQ(Queries(), "");  // found in the file: DNS is not asked
}

TEST_F(ToolLookup, FirstSourceThatHasTheNameSuppliesTheWholeResult) {
  const char* kHosts = "127.0.0.1 localhost\n198.51.100.5 both.test\n";
  const struct {
    const char* nsswitch;
    const char* want;
  } kCases[] = {
      {"hosts: files dns\n", "List of addresses:\n\t 198.51.100.5\nfinished\n"},
      {"hosts: dns files\n", "List of addresses:\n\t 198.51.100.6\nfinished\n"},
      // A missing hosts line means files, then dns.
      {"passwd: files\n", "List of addresses:\n\t 198.51.100.5\nfinished\n"},
      // Sources this tool does not have are passed over.
      {"hosts: mdns4_minimal [NOTFOUND=return] resolve [!UNAVAIL=return] dns files\n",
       "List of addresses:\n\t 198.51.100.6\nfinished\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.nsswitch);
    Configure(kLocalServer, kHosts, c.nsswitch);
    ProcResult r = Tool("both.test");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
}

TEST_F(ToolLookup, NamesMissingFromTheFilesFallThroughOrStopAsConfigured) {
  ProcResult r = Tool("web.corp.test");
  EXPECT_EQ(r.out, "List of addresses:\n\t 192.0.2.44\nfinished\n");

  // Not found in the file ends the lookup: no server took part.
  Configure(kLocalServer, kLocalhost, "hosts: files [NOTFOUND=return] dns\n");
  const std::string before = Queries();
  r = Tool("web.corp.test");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "panic: lookup web.corp.test: no such host\n");
  EXPECT_EQ(Queries(), before);

  Configure(kLocalServer, kLocalhost, "hosts: files\n");
  r = Tool("web.corp.test");
  EXPECT_EQ(r.err, "panic: lookup web.corp.test: no such host\n");
}

TEST_F(ToolLookup, SearchDomainsAreTriedButNeverShownInErrors) {
  Configure("nameserver 127.0.0.1\nsearch corp.test lab.test\noptions timeout:1 attempts:1\n",
            kLocalhost, kFilesDNS);
  ProcResult r = Tool("web");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "List of addresses:\n\t 192.0.2.44\nfinished\n");

  r = Tool("nothere");
  EXPECT_EQ(r.err, "panic: lookup nothere on 127.0.0.1:53: no such host\n");
  // Two search domains, then the name itself; A and AAAA for each.
  const std::string q = Queries();
  for (const char* name : {"nothere.corp.test A", "nothere.corp.test AAAA",
                           "nothere.lab.test A", "nothere.lab.test AAAA", "nothere A",
                           "nothere AAAA"}) {
    EXPECT_NE(q.find(std::string(name) + "\n"), std::string::npos) << name << " in\n" << q;
  }

  // An absolute name is asked for as it is only.
  r = Tool("web.");
  EXPECT_EQ(r.err, "panic: lookup web. on 127.0.0.1:53: no such host\n");
}

TEST_F(ToolLookup, ServerTextsForAnIPv6ServerAndForNoServerListening) {
  Configure("nameserver ::1\noptions timeout:1 attempts:1\n", kLocalhost,
            kFilesDNS);
  Serve(kZone, {"::1"});
  ProcResult r = Tool("gone.test");
  EXPECT_EQ(r.err, "panic: lookup gone.test on [::1]:53: no such host\n");
  r = Tool("dual.test");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "List of addresses:\n\t 2001:db8::2\n\t 192.0.2.2\nfinished\n");

  // Nothing listens on 127.0.0.2: the exchange fails at the socket.
  Configure("nameserver 127.0.0.2\noptions timeout:1 attempts:1\n", kLocalhost,
            kFilesDNS);
  r = Tool("gone.test");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "panic: lookup gone.test on 127.0.0.2:53: connection refused\n");
}

// Bytes after the last record of an answer are ignored, as the system's resolver
// (here through getent) ignores them.
TEST_F(ToolLookup, AnswersWithTrailingBytesAreRead) {
  ECHOROUND_REQUIRE_RAW_SOCKETS();
  ExpectPeerPingedOnce(Tool("tail.test", "1"), {"2001:db8::2", "192.0.2.2"});

  ProcResult getent = link->here->Exec({"getent", "ahostsv4", "tail.test"});
  EXPECT_EQ(getent.exitCode, 0) << getent.err;
  EXPECT_NE(getent.out.find("192.0.2.2"), std::string::npos) << getent.out;
}

// A hosts or nsswitch.conf file that cannot be read is unavailable, as a missing one is:
// the lookup goes on with DNS (or with the default order), also when the file has no end
// (/dev/zero, bound over the file in the tool's mount namespace) or a line far longer
// than any real one. The tool runs with limited memory, so that a reader that kept such
// a file in memory would fail at once rather than fill the machine.
TEST_F(ToolLookup, UnreadableResolverFilesCountAsMissing) {
  const std::string etc = "/etc/netns/" + link->here->name() + "/";
  const std::string kOverLong = "192.0.2.9 dual.test\n" + std::string(100000, 'x') + "\n";
  const struct {
    const char* file;
    const char* content;  // nullptr: a link to /dev/zero
  } kCases[] = {
      {"hosts", nullptr},
      {"nsswitch.conf", nullptr},
      {"hosts", kOverLong.c_str()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.file) + (c.content ? " with an over-long line" : " -> /dev/zero"));
    if (c.content == nullptr) {
      std::filesystem::remove(etc + c.file);
      std::filesystem::create_symlink("/dev/zero", etc + c.file);
    } else {
      link->here->WriteEtc(c.file, c.content);
    }
    ProcOptions opts;
    opts.memoryLimitMiB = kMemoryLimitMiB;
    std::vector<std::string> argv = {toolPath(), "-host", "dual.test", "-c", "0"};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers reserve far more address space than this up front.
    argv.insert(argv.begin(), {"prlimit", "--as=" + std::to_string(kMemoryLimitMiB << 20), "--"});
#endif
    ProcResult r = link->here->Exec(argv, opts);
    EXPECT_FALSE(r.overMemory);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "List of addresses:\n\t 2001:db8::2\n\t 192.0.2.2\nfinished\n");
    EXPECT_EQ(r.err, "");
    std::filesystem::remove(etc + c.file);  // the link itself, not /dev/zero
    Configure();
  }
}

}  // namespace
}  // namespace echoround::testutil

