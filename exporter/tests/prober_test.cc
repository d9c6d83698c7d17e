#include "exporter/probing/prober.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exporter/base/mutex.h"
#include "exporter/tests/snapshot_builder.h"
#include "exporter/tests/wait_for.h"
#include "tests/fake_net.h"

namespace echoround::exporter {
namespace {

IPAddress v4(std::uint8_t last) { return IPAddress{{192, 0, 2, last}, ""}; }

// One group as the exporter hands it to a prober: its slot with a snapshot whose table
// the prober records into.
ProbeGroup probeGroup(const std::string& name, const std::vector<IPAddress>& targets) {
  SnapshotBuilder b(name);
  b.Histograms(std::make_shared<const Buckets>(std::vector<double>{0.001}));
  for (std::uint32_t i = 0; i < targets.size(); ++i) {
    b.Host(HostInfo{targets[i].String(), false, 0, nullptr, "", ""});
    b.Target(targets[i], i, i);
  }
  std::shared_ptr<GroupSnapshot> snap = b.Build(2);
  snap->pinged = targets.size();
  ProbeGroup g;
  g.slot = std::make_shared<GroupSlot>();
  g.slot->Set(snap);
  g.table = std::const_pointer_cast<TargetTable>(snap->targets);
  g.stats = snap->stats;
  g.name = name;
  return g;
}

ProbeKey fastKey() {
  ProbeKey k;
  k.interval = Millis(10);
  k.timeout = Millis(5);
  k.packetSize = 8;
  return k;
}

// Answers the requests to every address but |silent|.
void answerAllBut(testutil::FakeNet& net, const IPAddress& silent) {
  net.onOpen = [silent](testutil::FakeSocket& s) {
    s.onWrite = [silent](testutil::FakeSocket& self, const std::vector<std::uint8_t>& msg,
                         const IPAddress& dst) {
      if (dst.ip == silent.ip) return;
      std::vector<std::uint8_t> reply = msg;
      reply[0] = 0;  // an echo reply
      self.Deliver(reply, dst);
    };
  };
}

TEST(Prober, CountsEachTargetOncePerCycleAndAnAddressOfTwoGroupsForEach) {
  testutil::FakeNet net;
  answerAllBut(net, v4(2));
  // Group a: .1 answers, .2 does not; group b has .1 too, which goes out once a cycle.
  std::vector<ProbeGroup> groups = {probeGroup("a", {v4(1), v4(2)}), probeGroup("b", {v4(1)})};
  const ProbeGroup a = groups[0], b = groups[1];
  std::shared_ptr<ProbeLayout> layout = buildProbeLayout(fastKey(), groups);
  EXPECT_EQ(layout->addresses, 2u);
  testutil::useNet(*layout->pinger, &net);
  Mutex accountMu;
  {
    Prober prober(layout, accountMu);
    ASSERT_TRUE(waitFor([&] { return b.stats->cycles.load() >= 5; }));
    prober.Stop();
    prober.Join();
  }
  const std::uint64_t cycles = a.stats->cycles.load();
  EXPECT_EQ(b.stats->cycles.load(), cycles);
  EXPECT_EQ(a.table->count(0, TargetTable::kRequests), cycles);
  EXPECT_EQ(a.table->count(0, TargetTable::kReplies), cycles);
  EXPECT_EQ(a.table->count(1, TargetTable::kRequests), cycles);
  EXPECT_EQ(a.table->count(1, TargetTable::kReplies), 0u);
  EXPECT_EQ(b.table->count(0, TargetTable::kRequests), cycles);
  EXPECT_EQ(b.table->count(0, TargetTable::kReplies), cycles) << "the shared address's reply counts for b too";
  std::set<std::string> sentTo;
  std::size_t sent = 0;
  for (const auto& s : net.opened())
    for (const auto& d : s->sent()) {
      sentTo.insert(d.dst.String());
      ++sent;
    }
  EXPECT_EQ(sentTo, (std::set<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_GE(sent, 2 * cycles);
  EXPECT_LE(sent, 2 * (cycles + 1)) << "one request per address and cycle (the last may be cut)";
}

// A target's duplicate replies count for it in every group that has its address, and
// for the aggregate where a group's counters are aggregated; not for a target without.
TEST(Prober, CountsDuplicateRepliesPerTargetAndAggregate) {
  testutil::FakeNet net;
  net.onOpen = [](testutil::FakeSocket& s) {
    s.onWrite = [](testutil::FakeSocket& self, const std::vector<std::uint8_t>& msg, const IPAddress& dst) {
      std::vector<std::uint8_t> reply = msg;
      reply[0] = 0;
      for (int copy = 0; copy < (dst.ip == v4(1).ip ? 3 : 1); ++copy) self.Deliver(reply, dst);
    };
  };
  std::vector<ProbeGroup> groups = {probeGroup("a", {v4(1), v4(2)}), probeGroup("b", {v4(2), v4(1)})};
  // Group b's counters as one series for the group.
  auto bSnap = std::make_shared<GroupSnapshot>(*groups[1].slot->Get());
  bSnap->counters = CounterSeries::kGroup;
  bSnap->counterSeries = {Aggregate{bSnap->labels, std::make_shared<TargetState>(0)}};
  bSnap->targetAggregate = {0, 0};
  groups[1].slot->Set(bSnap);
  const ProbeGroup a = groups[0], b = groups[1];
  std::shared_ptr<ProbeLayout> layout = buildProbeLayout(fastKey(), groups);
  testutil::useNet(*layout->pinger, &net);
  Mutex accountMu;
  {
    Prober prober(layout, accountMu);
    ASSERT_TRUE(waitFor([&] { return b.stats->cycles.load() >= 3; }));
    prober.Stop();
    prober.Join();
  }
  const std::uint64_t cycles = a.stats->cycles.load();
  EXPECT_EQ(a.table->duplicates(0), 2 * cycles);
  EXPECT_EQ(a.table->duplicates(1), 0u);
  EXPECT_EQ(b.table->duplicates(1), 2 * cycles);
  EXPECT_EQ(b.table->duplicates(0), 0u);
  EXPECT_EQ(bSnap->counterSeries[0].state->duplicates.load(), 2 * cycles);
  EXPECT_EQ(a.stats->dropped[kDuplicate].load(), 2 * cycles) << "the group's sum as before";
}

TEST(Prober, ANewLayoutIsRecordedFromTheNextCycleOnAndARetiredProberRecordsNothing) {
  testutil::FakeNet net;
  answerAllBut(net, IPAddress{});
  ProbeGroup first = probeGroup("a", {v4(1)});
  std::shared_ptr<ProbeLayout> layout = buildProbeLayout(fastKey(), {first});
  testutil::useNet(*layout->pinger, &net);
  Mutex accountMu;
  Prober prober(layout, accountMu);
  ASSERT_TRUE(waitFor([&] { return first.stats->cycles.load() >= 3; }));

  ProbeGroup second = probeGroup("a", {v4(1), v4(3)});
  std::shared_ptr<ProbeLayout> next = buildProbeLayout(fastKey(), {second});
  testutil::useNet(*next->pinger, &net);
  std::uint64_t before = 0;
  {
    MutexLock lock(&accountMu);
    prober.UpdateLocked(next);
    before = first.stats->cycles.load();
  }
  ASSERT_TRUE(waitFor([&] { return second.stats->cycles.load() >= 3; }));
  EXPECT_EQ(first.stats->cycles.load(), before) << "the old layout's tables record nothing more";
  EXPECT_EQ(first.table->count(0, TargetTable::kRequests), before);

  {
    MutexLock lock(&accountMu);
    prober.UpdateLocked(nullptr);
  }
  const std::uint64_t retired = second.stats->cycles.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(second.stats->cycles.load(), retired);
  prober.Stop();
  prober.Join();
  EXPECT_EQ(second.table->count(1, TargetTable::kRequests), retired);
  EXPECT_EQ(second.table->count(1, TargetTable::kReplies), retired);
}

// Stop() ends the wait for the next cycle at once, whether it comes during the wait or
// before it (the cycle's window still running), and no cycle starts after it.
TEST(Prober, StopEndsTheWaitBetweenCyclesAtOnce) {
  for (const bool duringWindow : {false, true}) {
    SCOPED_TRACE(duringWindow ? "Stop() during the window" : "Stop() during the wait");
    testutil::FakeNet net;
    answerAllBut(net, IPAddress{});
    // The request written (and answered): the first cycle's window has begun.
    std::atomic<bool> written{false};
    net.onOpen = [answer = net.onOpen, &written](testutil::FakeSocket& s) {
      answer(s);
      s.onWrite = [reply = s.onWrite, &written](testutil::FakeSocket& self,
                                                const std::vector<std::uint8_t>& msg,
                                                const IPAddress& dst) {
        reply(self, msg, dst);
        written.store(true);
      };
    };
    ProbeGroup g = probeGroup("a", {v4(1)});
    ProbeKey key = fastKey();
    key.interval = Millis(3600 * 1000);
    // A window far longer than the join's bound below, so that a Stop() during it can
    // only meet that bound by cutting the window short.
    key.timeout = Millis(duringWindow ? 10 * 1000 : 5);
    std::shared_ptr<ProbeLayout> layout = buildProbeLayout(key, {g});
    testutil::useNet(*layout->pinger, &net);
    Mutex accountMu;
    Prober prober(layout, accountMu);
    if (duringWindow) {
      ASSERT_TRUE(waitFor([&] { return written.load(); }));
    } else {
      ASSERT_TRUE(waitFor([&] { return g.stats->cycles.load() == 1; }));
    }
    const auto stop = std::chrono::steady_clock::now();
    prober.Stop();
    prober.Join();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(2));
    // A cycle cut short is not counted.
    EXPECT_EQ(g.stats->cycles.load(), duringWindow ? 0u : 1u);
  }
}

TEST(Prober, TheCycleRunningAcrossAHandOverCountsForTheGroupsThatStayNotForThoseThatLeft) {
  testutil::FakeNet net;
  answerAllBut(net, IPAddress{});
  ProbeGroup a = probeGroup("a", {v4(1)});
  ProbeGroup b = probeGroup("b", {v4(2)});
  std::shared_ptr<ProbeLayout> layout = buildProbeLayout(fastKey(), {a, b});
  // b moves to another set; a stays with its slot and table.
  std::shared_ptr<ProbeLayout> next = buildProbeLayout(fastKey(), {a});
  testutil::useNet(*layout->pinger, &net);
  testutil::useNet(*next->pinger, &net);
  Mutex accountMu;
  std::atomic<Prober*> prober{nullptr};
  std::atomic<int> writes{0};
  std::atomic<int> handedOverAt{0};
  std::atomic<std::uint64_t> bAtHandOver{0};
  std::atomic<std::int64_t> uncountedLater{-1};
  // Each cycle writes a's request at its start, on the prober's thread, and records it
  // at its end: the hand-over comes while a cycle runs.
  const auto answer = net.onOpen;
  net.onOpen = [&, answer](testutil::FakeSocket& sock) {
    answer(sock);
    sock.onWrite = [&, reply = sock.onWrite](testutil::FakeSocket& self, const std::vector<std::uint8_t>& msg,
                                             const IPAddress& dst) {
      reply(self, msg, dst);
      if (dst.ip != v4(1).ip) return;
      const int n = ++writes;
      if (n >= 3 && handedOverAt == 0 && prober.load() != nullptr) {
        MutexLock lock(&accountMu);
        prober.load()->UpdateLocked(next);
        bAtHandOver = b.stats->cycles.load();
        handedOverAt = n;
      }
      // Three cycles on: every cycle but the one that runs now has counted for a.
      if (handedOverAt != 0 && n == handedOverAt + 3)
        uncountedLater = n - static_cast<std::int64_t>(a.table->count(0, TargetTable::kRequests));
    };
  };
  {
    Prober p(layout, accountMu);
    prober = &p;
    ASSERT_TRUE(waitFor([&] { return uncountedLater.load() >= 0; }));
    p.Stop();
    p.Join();
  }
  EXPECT_EQ(uncountedLater.load(), 1) << "a lost the cycle that ran across the hand-over";
  EXPECT_EQ(b.stats->cycles.load(), bAtHandOver.load()) << "b counted a cycle after it left";
  EXPECT_EQ(b.table->count(0, TargetTable::kRequests), bAtHandOver.load());
}

}  // namespace
}  // namespace echoround::exporter
