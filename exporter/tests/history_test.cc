#include "exporter/probing/history.h"

#include <string>

#include <gtest/gtest.h>

namespace echoround::exporter {
namespace {

TEST(ProbeHistory, KeepsTheLastProbesNewestFirst) {
  ProbeHistory h(3);
  for (int i = 1; i <= 5; ++i) h.Add("192.0.2." + std::to_string(i), "lab", i % 2 == 0, 0.001 * i, "log " + std::to_string(i) + "\n");
  const std::vector<HistoryEntry> recent = h.Recent();
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].id, 5u);
  EXPECT_EQ(recent[0].target, "192.0.2.5");
  EXPECT_EQ(recent[2].id, 3u);
  EXPECT_TRUE(recent[0].log.empty());  // the list leaves the logs out
  EXPECT_FALSE(h.Find(2));
  EXPECT_FALSE(h.Find(6));
  EXPECT_FALSE(h.Find(0));
  const std::optional<HistoryEntry> four = h.Find(4);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->target, "192.0.2.4");
  EXPECT_TRUE(four->success);
  EXPECT_EQ(four->log, "log 4\n");

  ProbeHistory none(0);
  none.Add("192.0.2.1", "", true, 0, "x\n");
  EXPECT_TRUE(none.Recent().empty());
  EXPECT_FALSE(none.Find(1));
}

// A client chose the target; kept with its control bytes escaped, it cannot bring them
// into the page or the plain-text log reply.
TEST(ProbeHistory, KeepsNoControlBytesOfAClient) {
  ProbeHistory h(1);
  h.Add("fe80::1%\x1b[2J", "lab\x07", false, 0, "");
  const std::optional<HistoryEntry> e = h.Find(1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->target, "fe80::1%\\x1b[2J");
  EXPECT_EQ(e->group, "lab\\x07");
}

TEST(ProbeHistory, BoundsEachEntrysTexts) {
  ProbeHistory h(2);
  std::string log;
  for (int i = 0; log.size() < 3 * kMaxHistoryLogBytes; ++i) log += "at=0." + std::to_string(i) + " msg=\"echo reply\"\n";
  // A long target of two-byte characters: cut where a character starts.
  std::string target;
  while (target.size() < 2 * kMaxHistoryTextBytes + 1) target += "\xc3\xa9";
  h.Add("x" + target, std::string(10'000, 'g'), false, 1, log);
  const std::optional<HistoryEntry> e = h.Find(1);
  ASSERT_TRUE(e);
  EXPECT_LE(e->target.size(), kMaxHistoryTextBytes);
  EXPECT_GE(e->target.size(), kMaxHistoryTextBytes - 1);
  EXPECT_NE(static_cast<unsigned char>(e->target.back()), 0xc3u);  // no half a character
  EXPECT_EQ(e->group.size(), kMaxHistoryTextBytes);
  EXPECT_LE(e->log.size(), kMaxHistoryLogBytes);
  EXPECT_EQ(log.rfind(e->log.substr(0, e->log.rfind("(the rest")), 0), 0u);  // whole lines of the start
  EXPECT_EQ(e->log.substr(e->log.size() - 35), "\n(the rest of the log is left out)\n");
  EXPECT_LE(e->target.size() + e->group.size() + e->log.size(), kMaxHistoryEntryBytes);
}

}  // namespace
}  // namespace echoround::exporter
