// The Exporter's name-lookup thread (lookups.cc) with the real resolver, against the
// project's scripted DNS server. The resolver reads /etc/resolv.conf, /etc/hosts and
// /etc/nsswitch.conf, so each test runs this binary again inside a network namespace of
// its own whose /etc/netns files point at a server on the namespace's loopback; the Pingers
// run on a fake network.
#include "exporter/groups/exporter.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exporter/config/config.h"
#include "exporter/discovery/resolver.h"
#include "exporter/probing/prober.h"
#include "exporter/tests/wait_for.h"
#include "tests/fake_net.h"
#include "tests/testutil.h"

namespace echoround::exporter {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Set in the run inside the namespace.
constexpr const char kInside[] = "ECHOROUND_LOOKUPS_TEST_INSIDE";
// The resolver's own time-out is longer than any lookup deadline here, so that every
// silent name ends at the Exporter's deadline.
constexpr const char kResolvConf[] = "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n";

std::string selfPath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Outside the namespace, SetUp() makes one, runs the current test again in it and
// checks that it passed; the body then does nothing. Inside, the body runs, with the
// DNS server started by Serve().
class LookupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kInside) != nullptr) {
      inside_ = true;
      net_.onOpen = [](testutil::FakeSocket& s) { testutil::answerRequests(s); };
      setNewPingerHook([this](Pinger& p) { testutil::useNet(p, &net_); });
      return;
    }
    ECHOROUND_REQUIRE_NETNS();
    std::string why;
    std::unique_ptr<testutil::NetNS> ns = testutil::NetNS::Create(&why);
    ASSERT_NE(ns, nullptr) << why;
    ns->WriteEtc("resolv.conf", kResolvConf);
    ns->WriteEtc("hosts", "127.0.0.1 localhost\n");
    ns->WriteEtc("nsswitch.conf", "hosts: files dns\n");
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    testutil::ProcOptions opts;
    opts.env = {std::string(kInside) + "=1"};
    opts.timeout = milliseconds(90000);
    const testutil::ProcResult r = ns->Exec(
        {selfPath(), std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()}, opts);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out << r.err;
  }

  void TearDown() override {
    if (!inside_) return;
    server_.reset();
    setNewPingerHook(nullptr);
    std::remove(zonePath_.c_str());
    std::remove(logPath_.c_str());
  }

  // Serves |zone| (see tests/dns/dnsserver.py) on 127.0.0.1, after the server before.
  void Serve(const std::string& zone) {
    server_.reset();
    if (zonePath_.empty()) {
      const std::string base = "/tmp/" + testutil::uniqueName("lk");
      zonePath_ = base + "-zone.json";
      logPath_ = base + "-dns.log";
    }
    std::remove(logPath_.c_str());
    {
      std::ofstream out(zonePath_);
      out << zone;
    }
    server_ = testutil::spawnProcess({"python3", testutil::testDir() + "/dns/dnsserver.py", zonePath_}, logPath_);
    ASSERT_TRUE(waitFor([&] { return testutil::readFile(logPath_).find("ready\n") != std::string::npos; }))
        << "the DNS server did not start: " << testutil::readFile(logPath_);
  }

  bool inside_ = false;
  testutil::FakeNet net_;  // outlives the Exporters' Pingers

 private:
  std::unique_ptr<testutil::Child> server_;
  std::string zonePath_, logPath_;
};

// A configuration of |groups| ("  - {name: ..., hosts: [...]}" lines), names looked up
// again every second.
Config config(const std::string& groups) {
  std::string err;
  std::optional<Config> c = parseConfig("resolve_interval: 1s\ngroups:\n" + groups, "test.yml", &err);
  EXPECT_TRUE(c) << err;
  return c.value_or(Config{});
}

std::string group(const std::string& name, const std::vector<std::string>& hosts) {
  std::string line = "  - {name: " + name + ", interval: 1s, timeout: 100ms, hosts: [";
  for (std::size_t i = 0; i < hosts.size(); ++i) line += (i > 0 ? ", " : "") + hosts[i];
  return line + "]}\n";
}

// What the running groups show of the configured name |host|.
struct NameView {
  std::string ip;          // its target's address; "" while it has none
  std::string hostError;   // why it has none, as the map shows it
  std::string lastError;   // the last lookup's error, "" after a success
  std::uint64_t failures = 0;
  std::shared_ptr<const TargetTable> table;
};

NameView viewOf(const Exporter& e, const std::string& host) {
  NameView v;
  for (const auto& g : e.Snapshots()) {
    for (std::size_t i = 0; i < g->size(); ++i) {
      const HostInfo& h = g->hostOf(i);
      if (h.text != host) continue;
      v.ip = g->ip(i);
      v.hostError = h.error;
      v.lastError = h.name->error();
      v.failures = h.name->failures.load();
      v.table = g->targets;
      return v;
    }
  }
  ADD_FAILURE() << host << " is in no group";
  return v;
}

std::vector<std::string> names(const std::string& prefix, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%03zu.test", prefix.c_str(), i);
    out.emplace_back(buf);
  }
  return out;
}

// A zone in which each of |silent| gets no answer at all, and |extra| ("NAME": {...}
// entries) answer as they say.
std::string zoneOf(const std::vector<std::string>& silent, const std::string& extra) {
  std::string zone = "{" + extra;
  for (const std::string& n : silent) zone += (zone.size() > 1 ? ",\n" : "") + ("\"" + n + "\": {\"silent\": true}");
  return zone + "}";
}

TEST_F(LookupsTest, ASilentNameFailsAtTheDeadlineWithoutHoldingBackTheOthers) {
  if (!inside_) return;
  Serve(zoneOf({"quiet.test"}, R"("live.test": {"a": ["192.0.2.9"]})"));
  Exporter e{Shard{}, milliseconds(1000)};
  const auto start = steady_clock::now();
  e.Apply(config(group("g", {"quiet.test", "live.test"})));

  ASSERT_TRUE(waitFor([&] { return viewOf(e, "live.test").ip == "192.0.2.9"; }));
  EXPECT_LT(steady_clock::now() - start, milliseconds(900)) << "the live name waited for the silent one";
  EXPECT_EQ(viewOf(e, "quiet.test").failures, 0u);

  // The groups show the failure once their new snapshots are out, after the count.
  ASSERT_TRUE(waitFor([&] { return !viewOf(e, "quiet.test").hostError.empty(); }));
  EXPECT_GE(steady_clock::now() - start, milliseconds(1000));
  const NameView quiet = viewOf(e, "quiet.test");
  EXPECT_EQ(quiet.failures, 1u);
  EXPECT_EQ(quiet.lastError, "lookup quiet.test: timed out after 1s");
  EXPECT_EQ(quiet.hostError, quiet.lastError) << "a name without an address shows why";
  EXPECT_EQ(quiet.ip, "");
  EXPECT_EQ(viewOf(e, "live.test").ip, "192.0.2.9");
  e.Stop();
}

TEST_F(LookupsTest, AFailedLookupKeepsTheLastGoodAddressAndItsTable) {
  if (!inside_) return;
  Serve(R"({"good.test": {"a": ["192.0.2.7"]}})");
  Exporter e{Shard{}, milliseconds(2000)};
  e.Apply(config(group("g", {"good.test", "gone.test"})));
  ASSERT_TRUE(waitFor([&] { return viewOf(e, "good.test").ip == "192.0.2.7"; }));
  ASSERT_TRUE(waitFor([&] { return !viewOf(e, "gone.test").hostError.empty(); }));
  EXPECT_EQ(viewOf(e, "gone.test").hostError, "lookup gone.test: name or service not known");
  const NameView resolved = viewOf(e, "good.test");
  EXPECT_EQ(resolved.lastError, "");

  // The server fails the name from now on: the next lookups fail, the target stays.
  Serve(R"({"good.test": {"rcode": "servfail"}})");
  ASSERT_TRUE(waitFor([&] { return viewOf(e, "good.test").failures >= 2; }));
  const NameView failing = viewOf(e, "good.test");
  EXPECT_EQ(failing.ip, "192.0.2.7");
  EXPECT_EQ(failing.hostError, "") << "a name with an address shows no error on the map";
  EXPECT_EQ(failing.lastError.rfind("lookup good.test: ", 0), 0u) << failing.lastError;
  EXPECT_EQ(failing.table, resolved.table) << "a failed lookup gave the group a new table";

  // It answers again, with another address: the group gets it.
  Serve(R"({"good.test": {"a": ["192.0.2.8"]}})");
  ASSERT_TRUE(waitFor([&] { return viewOf(e, "good.test").ip == "192.0.2.8"; }));
  EXPECT_EQ(viewOf(e, "good.test").lastError, "");
  e.Stop();
}

// Lookups run kMaxLookups at once. A name configured while every place is taken starts
// at the first free one, before names that are due again after a failure, even those
// due earlier: here the places come free as a second batch of silent names times out,
// while the whole first batch is due again. Were the due ones first, the new name would
// wait until one of them had timed out a second time.
TEST_F(LookupsTest, ANewNameIsLookedUpBeforeNamesDueAgain) {
  if (!inside_) return;
  const std::vector<std::string> first = names("a", kMaxLookups);
  const std::vector<std::string> second = names("b", kMaxLookups);
  std::vector<std::string> silent = first;
  silent.insert(silent.end(), second.begin(), second.end());
  Serve(zoneOf(silent, R"("new.test": {"a": ["192.0.2.5"]})"));
  // Long enough that the new name comes while the second batch still holds every place,
  // also in a sanitizer's build on a loaded machine.
  const milliseconds deadline(4000);
  Exporter e{Shard{}, deadline};
  const std::string groups = group("first", first) + group("second", second);

  // The first batch (earlier in the names' order) fills every place and times out, then
  // the second fills them; the first is due again a resolve interval later.
  const auto start = steady_clock::now();
  e.Apply(config(groups));
  ASSERT_TRUE(waitFor([&] { return viewOf(e, first.back()).failures > 0; }));
  EXPECT_GE(steady_clock::now() - start, deadline);
  std::this_thread::sleep_for(milliseconds(1050));
  ASSERT_EQ(viewOf(e, second.back()).failures, 0u) << "the second batch ended too early for this test";

  e.Apply(config(groups + group("late", {"new.test"})));
  ASSERT_TRUE(waitFor([&] { return viewOf(e, "new.test").ip == "192.0.2.5"; }));
  EXPECT_GT(viewOf(e, second.front()).failures, 0u) << "the new name started before a place was free";
  std::size_t twice = 0;
  for (const std::string& n : first) twice += viewOf(e, n).failures > 1 ? 1u : 0u;
  EXPECT_EQ(twice, 0u) << "names of the first batch timed out a second time before the new name was looked up";
  e.Stop();
}

}  // namespace
}  // namespace echoround::exporter
