// The Exporter's reconcile (reconcile.cc) on probers whose Pingers run on a fake network.
#include "exporter/groups/exporter.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exporter/config/config.h"
#include "exporter/probing/prober.h"
#include "exporter/tests/wait_for.h"
#include "tests/fake_net.h"

namespace echoround::exporter {
namespace {

// Groups a (two targets) and b (one) with the echo size |bSize| for b, and c (one
// target, 24 bytes) apart; every cycle 10 ms.
Config config(int aSize, int bSize) {
  const std::string yaml =
      "groups:\n"
      "  - {name: a, hosts: [192.0.2.1, 192.0.2.2], interval: 10ms, timeout: 5ms, size: " +
      std::to_string(aSize) +
      "}\n"
      "  - {name: b, hosts: [192.0.2.3], interval: 10ms, timeout: 5ms, size: " +
      std::to_string(bSize) +
      "}\n"
      "  - {name: c, hosts: [192.0.2.4], interval: 10ms, timeout: 5ms, size: 24}\n";
  std::string err;
  std::optional<Config> c = parseConfig(yaml, "test.yml", &err);
  EXPECT_TRUE(c) << err;
  return c.value_or(Config{});
}

// The probers' Pingers on a fake network that answers every request, and the echo
// size of each Pinger made, in order.
class ReconcileTest : public ::testing::Test {
 protected:
  ReconcileTest() {
    net_.onOpen = [](testutil::FakeSocket& s) { testutil::answerRequests(s); };
    setNewPingerHook([this](Pinger& p) {
      testutil::useNet(p, &net_);
      std::lock_guard<std::mutex> lock(mu_);
      made_.push_back(p.Size);
    });
  }
  ~ReconcileTest() override { setNewPingerHook(nullptr); }

  std::vector<std::int64_t> made() {
    std::lock_guard<std::mutex> lock(mu_);
    return made_;
  }

  testutil::FakeNet net_;  // outlives the Exporter's Pingers

 private:
  std::mutex mu_;
  std::vector<std::int64_t> made_;
};

// The counters of every target: requests then replies, group by group.
std::vector<std::uint64_t> counters(const Exporter& e) {
  std::vector<std::uint64_t> out;
  for (const auto& g : e.Snapshots()) {
    for (std::size_t i = 0; i < g->targets->size(); ++i) {
      const std::uint64_t replies = g->targets->count(i, TargetTable::kReplies);
      out.push_back(g->targets->count(i, TargetTable::kRequests));
      out.push_back(replies);
    }
  }
  return out;
}

std::uint64_t cyclesOf(const Exporter& e, std::size_t group) {
  return e.Snapshots().at(group)->stats->cycles.load();
}

TEST_F(ReconcileTest, AnUnchangedSetKeepsItsPingerAndAChangedOneGetsANewOne) {
  Exporter e{Shard{}};
  EXPECT_EQ(e.Apply(config(8, 8)), 4u);
  EXPECT_EQ(made(), (std::vector<std::int64_t>{8, 24}));
  const auto before = e.Snapshots();
  ASSERT_TRUE(waitFor([&] { return cyclesOf(e, 2) >= 2; }));

  e.Apply(config(8, 8));
  EXPECT_EQ(made(), (std::vector<std::int64_t>{8, 24})) << "the same configuration makes no Pinger";
  const auto same = e.Snapshots();
  for (std::size_t g = 0; g < 3; ++g) EXPECT_EQ(same[g]->targets, before[g]->targets) << g;

  // a and b apart: a's set has other groups now (a new layout), b's is new; c's stays.
  e.Apply(config(8, 16));
  EXPECT_EQ(made(), (std::vector<std::int64_t>{8, 24, 8, 16}));
  const auto apart = e.Snapshots();
  for (std::size_t g = 0; g < 3; ++g)
    EXPECT_EQ(apart[g]->targets, before[g]->targets) << "same hosts, same table: " << g;
  e.Stop();
}

TEST_F(ReconcileTest, AGroupMovingBetweenSharedPingersCountsEveryCycleOnceAndNeverGoesBack) {
  Exporter e{Shard{}};
  e.Apply(config(8, 8));
  std::vector<std::uint64_t> last = counters(e);
  // b alone, then with a again, then with c: each move a new layout under b's table.
  for (const auto& [aSize, bSize] : {std::pair{8, 16}, std::pair{8, 8}, std::pair{8, 24}, std::pair{16, 8}}) {
    SCOPED_TRACE(std::to_string(aSize) + " " + std::to_string(bSize));
    const std::uint64_t from = cyclesOf(e, 1);
    e.Apply(config(aSize, bSize));
    ASSERT_TRUE(waitFor([&] {
      const std::vector<std::uint64_t> now = counters(e);
      for (std::size_t i = 0; i < now.size(); ++i) EXPECT_GE(now[i], last[i]) << "counter " << i;
      last = now;
      return cyclesOf(e, 1) >= from + 3;
    }));
  }
  e.Stop();
  // Stopped: every target was pinged in every counted cycle of its group, and answered.
  const auto groups = e.Snapshots();
  for (const auto& g : groups) {
    SCOPED_TRACE(g->name);
    const std::uint64_t cycles = g->stats->cycles.load();
    EXPECT_GT(cycles, 0u);
    for (std::size_t i = 0; i < g->targets->size(); ++i) {
      EXPECT_EQ(g->targets->count(i, TargetTable::kRequests), cycles) << "target " << i;
      EXPECT_EQ(g->targets->count(i, TargetTable::kReplies), cycles) << "target " << i;
    }
  }
}

}  // namespace
}  // namespace echoround::exporter
