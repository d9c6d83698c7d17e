// A long run of one pinger against loopback: file descriptors, threads and resident
// memory stay where they were, and every cycle reports each target exactly once.
//
// ECHOROUND_SOAK_CYCLES sets the number of measured cycles (150 by default, which keeps
// `make test` short; `make soak` runs 2,000).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "echoround/echoround.h"
#include "tests/testutil.h"

namespace echoround {
namespace {

using namespace std::chrono_literals;

constexpr long kDefaultCycles = 150;
// Cycles run before the first measurement, so that one-time allocations of the process
// (thread stacks kept for reuse, malloc arenas, lazily bound code) are in place.
constexpr int kWarmUpCycles = 30;
// Growth of resident memory that still counts as noise: the allocator keeps or returns
// freed pages as it sees fit, and a page or two of a thread's stack may be touched
// anew. A leak of one receive buffer per cycle exceeds it over 2,000 cycles, one thread
// stack per cycle already over the default count.
constexpr long kRSSNoiseKiB = 384;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers hold freed memory back (quarantine, shadow, history), so resident
// memory grows without a leak; LeakSanitizer checks for leaks in that build instead.
constexpr bool kRSSIsMeaningful = false;
// Every cycle must report both targets: the sanitized builds run many times slower and
// beside other tests, so their window leaves a loopback reply more room.
constexpr auto kMaxRTT = 50ms;
#else
constexpr bool kRSSIsMeaningful = true;
constexpr auto kMaxRTT = 15ms;
#endif

long soakCycles() {
  const char* v = std::getenv("ECHOROUND_SOAK_CYCLES");
  if (v == nullptr || *v == '\0') return kDefaultCycles;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n <= 0) {
    ADD_FAILURE() << "ECHOROUND_SOAK_CYCLES must be a positive number, not \"" << v << "\"";
    return kDefaultCycles;
  }
  return n;
}

struct Usage {
  size_t fds = 0;
  size_t threads = 0;
  long rssKiB = 0;
};

long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  ADD_FAILURE() << field << " missing from /proc/self/status";
  return 0;
}

Usage measure() {
  Usage u;
  u.fds = testutil::countEntries("/proc/self/fd");
  u.threads = testutil::countEntries("/proc/self/task");
  u.rssKiB = statusKiB("VmRSS");
  return u;
}

// What went wrong over many cycles, kept short: a count and the first instance.
struct Faults {
  long count = 0;
  std::string first;
  void add(long cycle, const std::string& what) {
    if (count++ == 0) first = "cycle " + std::to_string(cycle) + ": " + what;
  }
};

TEST(Soak, LoopbackCyclesKeepDescriptorsThreadsAndMemoryFlat) {
  ECHOROUND_REQUIRE_RAW_SOCKETS();
  const long cycles = soakCycles();
  testutil::OwnLoopback loopback;
  // Without a namespace of our own a foreign reply may come first, with RTT 0.
  const bool ownLoopback = testutil::haveNetns(nullptr);

  auto p = NewPinger();
  p->MaxRTT = kMaxRTT;
  p->AddIPAddr(testutil::addr(testutil::kLoop4));
  p->AddIPAddr(testutil::addr(testutil::kLoop6));
  const std::map<std::string, int> kBothOnce = {{"127.0.0.1", 1}, {"::1", 1}};

  std::map<std::string, int> seen;
  Faults badRTT;
  long cycle = 0;
  p->OnRecv = [&](const IPAddress& a, Duration rtt) {
    ++seen[a.String()];
    if (rtt < 0ns || rtt >= 1s || (ownLoopback && rtt == 0ns))
      badRTT.add(cycle, a.String() + " RTT " + std::to_string(rtt.count()) + "ns");
  };
  Faults errors, reports;
  auto runCycles = [&](long n) {
    for (long i = 0; i < n; ++i, ++cycle) {
      seen.clear();
      Error err = p->Run();
      if (err) errors.add(cycle, err.Text());
      if (seen != kBothOnce) reports.add(cycle, testing::PrintToString(seen));
    }
  };

  runCycles(kWarmUpCycles);
  const Usage start = measure();
  const auto began = std::chrono::steady_clock::now();
  runCycles(cycles);
  const auto took = std::chrono::steady_clock::now() - began;
  const Usage end = measure();

  std::printf("soak: %ld cycles (after %d warm-up) in %.1f s, MaxRTT %lld ms%s\n", cycles,
              kWarmUpCycles, std::chrono::duration<double>(took).count(),
              static_cast<long long>(kMaxRTT.count()),
              ownLoopback ? ", own namespace" : ", shared loopback");
  std::printf("soak: fds %zu -> %zu, threads %zu -> %zu, VmRSS %ld -> %ld KiB\n", start.fds,
              end.fds, start.threads, end.threads, start.rssKiB, end.rssKiB);
  RecordProperty("cycles", std::to_string(cycles));
  RecordProperty("fds", std::to_string(start.fds) + "->" + std::to_string(end.fds));
  RecordProperty("threads", std::to_string(start.threads) + "->" + std::to_string(end.threads));
  RecordProperty("rss_kib", std::to_string(start.rssKiB) + "->" + std::to_string(end.rssKiB));

  EXPECT_EQ(errors.count, 0) << errors.first;
  EXPECT_EQ(reports.count, 0) << "cycles without exactly one report per target; "
                              << reports.first;
  EXPECT_EQ(badRTT.count, 0) << badRTT.first;
  EXPECT_EQ(end.fds, start.fds);
  EXPECT_EQ(end.threads, start.threads);
  if (kRSSIsMeaningful) {
    EXPECT_LE(end.rssKiB - start.rssKiB, kRSSNoiseKiB)
        << "resident memory grew from " << start.rssKiB << " to " << end.rssKiB << " KiB";
  }
}

}  // namespace
}  // namespace echoround
