#include "exporter/probing/probe_names.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace echoround::exporter {
namespace {

using std::chrono::milliseconds;

Resolved addressOf(const std::string& name) {
  Resolved r;
  if (name == "gone.test") {
    r.error = "lookup gone.test: no such host";
    return r;
  }
  r.addr = std::make_shared<const IPAddress>(IPAddress{{192, 0, 2, 7}, ""});
  r.all = {r.addr};
  return r;
}

TEST(ProbeNames, KeepsAnOutcomeForItsTimeAndAFailureNoLongerThanTheRetry) {
  std::atomic<int> lookups{0};
  ProbeNames names([&](const std::string& name, milliseconds) {
    ++lookups;
    return addressOf(name);
  });
  ProbeNames::Answer a = names.Find("a.test", milliseconds(60'000), milliseconds(100));
  EXPECT_FALSE(a.cached);
  ASSERT_EQ(a.result.all.size(), 1u);
  EXPECT_EQ(a.result.all[0]->String(), "192.0.2.7");
  a = names.Find("a.test", milliseconds(60'000), milliseconds(100));
  EXPECT_TRUE(a.cached);
  EXPECT_EQ(a.took.count(), 0);
  EXPECT_EQ(lookups.load(), 1);
  // Kept no longer than asked: a zero keep looks it up again.
  names.Find("a.test", milliseconds(0), milliseconds(100));
  EXPECT_EQ(lookups.load(), 2);

  a = names.Find("gone.test", milliseconds(60'000), milliseconds(100));
  EXPECT_TRUE(a.result.all.empty());
  EXPECT_EQ(a.result.error, "lookup gone.test: no such host");
  EXPECT_TRUE(names.Find("gone.test", milliseconds(60'000), milliseconds(100)).cached);
}

TEST(ProbeNames, RefusesALookupBeyondTheOnesInFlightAndPassesTheDeadline) {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool release = false;
  std::atomic<long long> deadlineSeen{0};
  ProbeNames names([&](const std::string& name, milliseconds deadline) {
    deadlineSeen = deadline.count();
    std::unique_lock<std::mutex> lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return addressOf(name);
  });
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < kMaxProbeLookups; ++i) {
    threads.emplace_back([&names, i] {
      EXPECT_FALSE(names.Find("n" + std::to_string(i) + ".test", milliseconds(60'000), milliseconds(250)).busy);
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return waiting == static_cast<int>(kMaxProbeLookups); });
  }
  EXPECT_TRUE(names.Find("one-more.test", milliseconds(60'000), milliseconds(250)).busy);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(deadlineSeen.load(), 250);
  EXPECT_FALSE(names.Find("one-more.test", milliseconds(60'000), milliseconds(250)).busy);
}

TEST(ProbeNames, DropsTheOldestOutcomeWhenFull) {
  std::atomic<int> lookups{0};
  ProbeNames names([&](const std::string& name, milliseconds) {
    ++lookups;
    return addressOf(name);
  });
  for (std::size_t i = 0; i <= kMaxProbeNames; ++i)
    names.Find("n" + std::to_string(i) + ".test", milliseconds(60'000), milliseconds(100));
  const int before = lookups.load();
  EXPECT_TRUE(names.Find("n" + std::to_string(kMaxProbeNames) + ".test", milliseconds(60'000),
                         milliseconds(100)).cached);
  EXPECT_FALSE(names.Find("n0.test", milliseconds(60'000), milliseconds(100)).cached);
  EXPECT_EQ(lookups.load(), before + 1);
}

TEST(ProbeNames, KeepsThePreferredAddressesOfALargeAnswer) {
  ProbeNames names([](const std::string&, milliseconds) {
    Resolved r;
    for (std::uint8_t i = 1; i <= 200; ++i)
      r.all.push_back(std::make_shared<const IPAddress>(IPAddress{{198, 51, 100, i}, ""}));
    r.addr = r.all.front();
    return r;
  });
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "kept" : "looked up");
    const ProbeNames::Answer a = names.Find("many.test", milliseconds(60'000), milliseconds(100));
    EXPECT_EQ(a.cached, cached);
    ASSERT_EQ(a.result.all.size(), kMaxProbeNameAddresses);
    EXPECT_EQ(a.result.addr->String(), "198.51.100.1");
    EXPECT_EQ(a.result.all.back()->String(), "198.51.100." + std::to_string(kMaxProbeNameAddresses));
  }
}

}  // namespace
}  // namespace echoround::exporter
