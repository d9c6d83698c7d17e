// The target set, the send step and reply processing, on fake sockets.
#include <net/if.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "echoround/address.h"
#include "echoround/cycle_config.h"
#include "echoround/cycle_record.h"
#include "echoround/echo.h"
#include "echoround/echo_numbers.h"
#include "echoround/echoround.h"
#include "echoround/pinger_internal.h"
#include "echoround/receiver.h"
#include "echoround/reply.h"
#include "echoround/send.h"
#include "tests/fake_net.h"
#include "tests/testutil.h"

namespace echoround {
namespace {

using internal::CycleConfig;
using internal::CycleRecord;
using internal::Pending;
using internal::stateOf;
using testutil::FakeSocket;
using namespace std::chrono_literals;

using testutil::addr;
using testutil::kHere4;
using testutil::kHere6;
// The IPv4-mapped IPv6 form of 192.0.2.7. It is another address than kHere4, so both can be
// targets of one Pinger.
const std::vector<std::uint8_t> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};
const std::vector<std::uint8_t> kMappedV4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};

// Reads both numbers under one hold of the state's mutex, so that they belong to the same draw.
// The pair is a copy and the lock is gone on return, so a later send step does not change it.
std::pair<std::int64_t, std::int64_t> idSeq(Pinger& p) {
  auto& s = stateOf(p);
  platform::MutexLock lock(&s.mu);
  return {s.id, s.seq};
}

// True when the target with the address |a| awaits a reply in |pending|.
bool waiting(const CycleConfig& cfg, const Pending& pending, const IPAddress& a) {
  // An address without a key, such as a scoped one whose zone names no interface, cannot be looked
  // up among the targets and so counts as not waiting.
  const auto key = keyOf(a);
  return key && pending.Has(cfg.targets->Find(*key));
}
// Builds the address from raw bytes and hands it to the overload above, so tests can name a target
// by its bytes alone.
bool waiting(const CycleConfig& cfg, const Pending& pending, std::vector<std::uint8_t> ip,
             std::string zone = "") {
  return waiting(cfg, pending, IPAddress{std::move(ip), std::move(zone)});
}

// Reads two bytes in network order: 0x10 0xe1 gives 0x10 * 256 + 0xe1 = 4321. There is no bounds
// check, so the caller must know that |m| has a byte at |at| + 1.
std::uint16_t be16(const std::vector<std::uint8_t>& m, size_t at) {
  return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}

// Of the four calls, the second replaces the first, the three-byte address has no key and is filed
// by its text among the unkeyed ones, and the null pointer adds nothing. One keyed target remains.
TEST(AddIPAddr, KeysByAddressTextAndKeepsTheLastRecord) {
  auto p = NewPinger();
  auto first = addr(kHere4);
  auto mapped = addr(kMappedV4);
  p->AddIPAddr(first);
  p->AddIPAddr(mapped);  // same address text as kHere4: replaces it
  p->AddIPAddr(addr({1, 2, 3}));
  p->AddIPAddr(nullptr);
  auto& s = stateOf(*p);
  platform::MutexLock lock(&s.mu);
  ASSERT_EQ(s.addrs->size(), 1u);
  EXPECT_EQ(s.addrs->targets()[0].addr, mapped);  // the very record, not a copy
  EXPECT_TRUE(s.unkeyed.count("?010203"));
  EXPECT_TRUE(s.hasIPv4);
  EXPECT_FALSE(s.hasIPv6);  // a mapped address counts as IPv4, a 3-byte one as nothing
}

// A zone is part of a target only where the address is scoped, and the interface's
// index and its name are the same zone.
TEST(AddIPAddr, AZoneCountsOnlyOnAScopedAddress) {
  const std::vector<std::uint8_t> ll = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::vector<std::uint8_t> mcast = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // if_nametoindex gives 0 when there is no such interface. The check below stops the test there,
  // since the cases that pair the name with the index would otherwise compare against a zone that
  // names nothing.
  const std::string lo = std::to_string(if_nametoindex("lo"));
  ASSERT_NE(lo, "0");
  const struct {
    const char* why;
    IPAddress a, b;
    bool same;
  } kCases[] = {
      {"unscoped IPv6 with and without a zone", {kHere6, "lo"}, {kHere6, ""}, true},
      {"loopback with a zone", {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "lo"},
       {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, ""}, true},
      {"mapped IPv4 with a zone", {kMappedV4, "lo"}, {kHere4, ""}, true},
      {"link-local: name and index", {ll, "lo"}, {ll, lo}, true},
      {"link-local: with and without zone", {ll, "lo"}, {ll, ""}, false},
      {"link-local: two interfaces", {ll, "1"}, {ll, "2"}, false},
      {"link-local multicast: name and index", {mcast, "lo"}, {mcast, lo}, true},
      {"\"2x\" is a name, not index 2", {ll, "2x"}, {ll, "2"}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // A fresh Pinger per case, as targets pile up in one. The lock below is declared after it and
    // so is released before the Pinger is destroyed.
    auto p = NewPinger();
    p->AddIPAddr(std::make_shared<const IPAddress>(c.a));
    p->AddIPAddr(std::make_shared<const IPAddress>(c.b));
    auto& s = stateOf(*p);
    platform::MutexLock lock(&s.mu);
    // Both containers are added up because a link-local address without a zone gets no key and
    // lands in |unkeyed|. In "with and without zone" the sum is therefore 1 + 1 = 2, while the
    // keyed set alone would show 1.
    EXPECT_EQ(s.addrs->size() + s.unkeyed.size(), c.same ? 1u : 2u);
  }
}

// The binary key is equal exactly where the address texts are (with the zone rule):
// every pair of a table of addresses.
TEST(AddrKey, EqualExactlyWhereTheAddressTextIs) {
  std::vector<IPAddress> all;
  // Four last bytes times seven forms give 28 addresses, so the loops below compare 784 ordered
  // pairs, with 0 and 255 as the extreme values of the byte.
  for (std::uint8_t last : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{255}}) {
    all.push_back({{192, 0, 2, last}, ""});
    // Has the same text as the plain IPv4 address above it, so these two must share a key although
    // their byte lengths differ.
    all.push_back({{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, last}, ""});
    // One bit away from the mapped prefix, so this is an IPv6 address of its own. A key that
    // looked only at the last four bytes would mix it up with 192.0.2.x.
    all.push_back({{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 192, 0, 2, last}, ""});
    all.push_back({{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}, ""});
    // Ends in the same four bytes again, but without the ff ff of a mapped address, so it must not
    // be taken for IPv4 either.
    all.push_back({{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, last}, ""});
    all.push_back({{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}, "1"});
    // Differs from the entry above in its zone alone, which for a link-local address makes it
    // another target.
    all.push_back({{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}, "2"});
  }
  // The address text with the zone only where it counts.
  auto text = [](const IPAddress& a) {
    IPAddress t = a;
    // The order of these tests matters: isScoped gets a bare pointer with no length, so the size
    // has to be known to be 16 before it is called.
    if (a.ip.size() != 16 || isIPv4(a.ip) || !isScoped(a.ip.data())) t.zone.clear();
    return t.String();
  };
  for (const auto& a : all) {
    for (const auto& b : all) {
      const auto ka = keyOf(a), kb = keyOf(b);
      ASSERT_TRUE(ka && kb);
      // Checks both directions at once: equal texts must give equal keys, and different texts
      // different keys. The loops also visit a pair in both orders and an address with itself.
      EXPECT_EQ(*ka == *kb, text(a) == text(b)) << a.String() << " " << b.String();
      // Hashes are compared only for equal keys. Different keys may share a hash, so nothing is
      // asked of them.
      if (*ka == *kb) {
        EXPECT_EQ(ka->hash(), kb->hash());
      }
    }
    // A key turned into an address and back must be the same key. The keys are compared and not
    // the addresses, because a mapped and a plain IPv4 address share one key and only one form can
    // come back.
    EXPECT_EQ(keyOf(addressOf(*keyOf(a))), keyOf(a)) << a.String();
  }
  // A scoped address without a zone, or with one that names no interface, has no key.
  EXPECT_FALSE(keyOf({{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, ""}));
  // Link-local multicast is scoped as well, so it too has no key without a zone.
  EXPECT_FALSE(keyOf({{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, ""}));
  EXPECT_FALSE(keyOf({{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "erxnosuch0"}));
  EXPECT_FALSE(keyOf({{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "0"}));
}

// The public key and IPv4 test of an address say what a Pinger does with its targets: two records have
// equal keys exactly when a Pinger keeps them as one target, and a record without a key
// is kept by its text; IsIPv4 is the family a Pinger pings a record over.
TEST(IPAddressKey, EqualExactlyWhereAPingerKeepsOneTarget) {
  const std::vector<IPAddress> all = {
      {{192, 0, 2, 1}, ""},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, ""},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, "eth0"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1}, ""},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, ""},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "lo"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "1"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "lo"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, ""},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "erxnosuch0"},
      {{192, 0, 2}, ""},
  };
  for (const auto& a : all) {
    for (const auto& b : all) {
      SCOPED_TRACE(a.String() + " " + b.String());
      auto p = NewPinger();
      p->AddIPAddr(std::make_shared<const IPAddress>(a));
      p->AddIPAddr(std::make_shared<const IPAddress>(b));
      auto& s = stateOf(*p);
      std::size_t kept;
      {
        platform::MutexLock lock(&s.mu);
        kept = s.addrs->size() + s.unkeyed.size();
      }
      TargetKey ka, kb;
      const bool hasA = a.Key(&ka), hasB = b.Key(&kb);
      EXPECT_EQ(hasA, keyOf(a).has_value());
      if (hasA && hasB) {
        EXPECT_EQ(kept == 1, ka == kb);
        EXPECT_EQ(ka < kb || kb < ka, ka != kb);
      } else if (hasA != hasB) {
        EXPECT_EQ(kept, 2u);
      }
    }
    EXPECT_EQ(a.IsIPv4(), isIPv4(a.ip)) << a.String();
  }
  TargetKey k;
  ASSERT_TRUE((IPAddress{{192, 0, 2, 1}, ""}).Key(&k));
  EXPECT_EQ(k.IP, (std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}));
  EXPECT_EQ(k.Scope, 0u);
}

// An engine that counts from one end of its range towards the other, so that a draw sees
// the engine's extreme values first (and a draw that rejects one gets the next).
template <bool kFromTop>
struct CountingEngine {
  using result_type = std::uint64_t;
  // The standard library's random number interface wants min() and max() as constant expressions.
  // The range is the whole of 64 bits, so stepping past an end wraps round, which is well defined
  // for an unsigned type.
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type next = kFromTop ? max() : min();
  // The postfix step returns the old value, so the first draw is the extreme itself: 0 and then 1
  // from below, 2^64 - 1 and then 2^64 - 2 from the top.
  result_type operator()() { return kFromTop ? next-- : next++; }
};

// Random draws would hardly ever hit the ends of the range, so the engines force them. The largest
// number is 65534, as 65535 is left out.
TEST(DrawEchoNumber, ReachesBothEndsOfItsRangeAndNoFurther) {
  CountingEngine<false> low;
  EXPECT_EQ(internal::drawEchoNumberFrom(low), 0);
  CountingEngine<true> high;
  EXPECT_EQ(internal::drawEchoNumberFrom(high), 65534);
}

TEST(NewPinger, DrawsEchoNumbersInRangeAndHasTheDefaults) {
  // Fifty random draws can only show a gross error in the range. The exact ends are pinned by the
  // counting engines in the test above.
  for (int i = 0; i < 50; ++i) {
    auto p = NewPinger();
    auto [id, seq] = idSeq(*p);
    EXPECT_GE(id, 0);
    EXPECT_LT(id, 65535);
    EXPECT_GE(seq, 0);
    EXPECT_LT(seq, 65535);
    // Eight data bytes are just enough to hold the send time that a request carries.
    EXPECT_EQ(p->Size, 8);
    EXPECT_EQ(p->MaxRTT, 1s);
    EXPECT_FALSE(p->Debug);
    EXPECT_FALSE(p->Err());
  }
}

struct SendStep : ::testing::Test {
  std::unique_ptr<Pinger> p = NewPinger();
  FakeSocket conn4{platform::kNetworkIPv4, "0.0.0.0"};
  FakeSocket conn6{platform::kNetworkIPv6, "::"};
  CycleConfig cfg;
  CycleRecord rec;

  // Runs one send step on the Pinger as it is now: the configuration is rebuilt on each call, so
  // targets added or a Size set since the last one take effect. A null socket stands for a family
  // that has none. The returned pending set is a copy; |rec| keeps the counts and echo numbers
  // until the next call.
  std::pair<Pending, Error> send(FakeSocket* c4, FakeSocket* c6) {
    EXPECT_FALSE(internal::makeCycleConfig(*p, &cfg));
    // Without this reset, the counts and pending targets of an earlier call would show up in the
    // next one's checks.
    rec = CycleRecord();
    Error err = internal::sendICMP(*p, cfg, c4, c6, &rec);
    return {rec.pending, err};
  }
};

TEST_F(SendStep, SendsOneRequestPerTargetOfAFamilyWithASocket) {
  const std::vector<std::uint8_t> ll = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  p->AddIPAddr(addr(kHere4));
  p->AddIPAddr(addr(kMapped));
  p->AddIPAddr(addr(kHere6, "eth0"));  // not scoped: the zone is no part of the target
  p->AddIPAddr(addr(ll, "lo"));
  p->AddIPAddr(addr(ll, "no-such-if0"));  // scoped, with no interface to send through
  p->AddIPAddr(addr({}));
  p->AddIPAddr(addr({9, 9, 9, 9, 9}));
  const auto before = idSeq(*p);
  // The clock is read just before and just after the step, so the send time found in a request
  // must lie between the two readings.
  const auto t0 = platform::wallNow();
  auto [pending, err] = send(&conn4, &conn6);
  const auto t1 = platform::wallNow();
  ASSERT_FALSE(err);
  const auto [id, seq] = idSeq(*p);
  // The pair is compared as a whole, so the test does not fail when just one of the two freshly
  // drawn numbers happens to repeat.
  EXPECT_NE(before, idSeq(*p)) << "a new identifier and sequence number per send step";
  EXPECT_EQ(rec.echo.id, id);
  EXPECT_EQ(rec.echo.seq, seq);
  EXPECT_TRUE(rec.echo.keyed);

  // Seven addresses were added, and three of them get no request: the one with an unknown
  // interface, the empty one and the five-byte one. That leaves two per family.
  EXPECT_EQ(pending.size(), 4u);
  EXPECT_TRUE(waiting(cfg, pending, kHere4) && waiting(cfg, pending, kMapped) &&
              waiting(cfg, pending, kHere6) && waiting(cfg, pending, ll, "lo"));

  auto v4 = conn4.sent();
  auto v6 = conn6.sent();
  ASSERT_EQ(v4.size(), 2u);
  ASSERT_EQ(v6.size(), 2u);
  for (auto* group : {&v4, &v6}) {
    for (const auto& d : *group) {
      const bool isV6 = group == &v6;
      // Eight bytes of ICMP header plus the default Size of 8.
      ASSERT_EQ(d.msg.size(), 16u);
      // 128 is the echo request type of ICMPv6 and 8 that of ICMP. The code in the next byte is 0
      // for both.
      EXPECT_EQ(d.msg[0], isV6 ? 128 : 8);
      EXPECT_EQ(d.msg[1], 0);
      if (isV6) {
        EXPECT_EQ(be16(d.msg, 2), 0) << "the kernel fills in the ICMPv6 checksum";
      } else {
        // The Internet checksum taken over a message that already holds its correct checksum comes
        // out as 0, so the field need not be cut out first.
        EXPECT_EQ(internetChecksum(d.msg), 0);
      }
      EXPECT_EQ(be16(d.msg, 4), id);
      // Each target's own sequence number, under the cycle's secret.
      EXPECT_EQ(be16(d.msg, 6), rec.echo.SeqFor(*keyOf(d.dst)));
      // The send time is the first eight data bytes, right after the eight-byte header.
      const auto sentAt = bytesToTime(std::span(d.msg).subspan(8));
      EXPECT_GE(sentAt, t0);
      EXPECT_LE(sentAt, t1);
    }
  }
  std::set<std::string> dsts;
  // The texts show what was really written to: the unscoped target went out without its "eth0",
  // while the link-local one kept its interface.
  for (const auto& d : v6) dsts.insert(d.dst.String());
  EXPECT_EQ(dsts, (std::set<std::string>{"2001:db8::1", "fe80::1%lo"}));
}

// Every target's request carries a sequence number of its own, from a secret that each
// send step draws anew: over 256 targets, they spread over the whole range, and the
// next cycle gives the same target another one.
TEST_F(SendStep, EachTargetGetsASequenceNumberOfItsOwnFromTheCyclesSecret) {
  // The last byte runs from 0 to 255, so the 256 addresses differ and the cast loses nothing.
  for (int i = 0; i < 256; ++i) p->AddIPAddr(addr({198, 51, 100, static_cast<std::uint8_t>(i)}));
  ASSERT_FALSE(send(&conn4, nullptr).second);
  // A copy, because the second send below starts with a new record and would overwrite it.
  const internal::CycleEcho first = rec.echo;
  std::map<std::string, std::uint16_t> seqs;
  std::set<std::uint16_t> distinct;
  // Read before the second send, since a fake socket keeps adding to its list and would then hold
  // two datagrams per target.
  for (const auto& d : conn4.sent()) {
    EXPECT_EQ(internetChecksum(d.msg), 0);
    seqs[d.dst.String()] = be16(d.msg, 6);
    distinct.insert(be16(d.msg, 6));
  }
  ASSERT_EQ(seqs.size(), 256u);
  // With 256 values spread over some 65536, about 256 * 255 / 2 / 65536 = 0.5 pairs coincide by
  // chance. The limit of 240 leaves ample room for that, yet one shared number would give just 1.
  EXPECT_GT(distinct.size(), 240u) << "a keyed hash, not one number for all";
  ASSERT_FALSE(send(&conn4, nullptr).second);
  EXPECT_NE(rec.echo.secret, first.secret);
  int same = 0;
  for (const auto& target : cfg.targets->targets()) {
    // By chance a target repeats its number about once in 65536 times, so 256 targets give some
    // 0.004 repeats. Allowing up to seven keeps chance from failing the test, while a secret that
    // had no effect would give 256.
    if (first.SeqFor(target.key) == rec.echo.SeqFor(target.key)) ++same;
  }
  EXPECT_LT(same, 8) << "of 256 targets, the same sequence number in two cycles";
}

// A scoped target that names no interface gets no request, and each cycle says so
// through OnSendError and WriteErrors: its silence is not the network's loss.
TEST_F(SendStep, AScopedTargetThatNamesNoInterfaceIsASendError) {
  const std::vector<std::uint8_t> ll = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The test holds on to both records, because it compares the addresses of these very objects
  // with what the callback received.
  auto noSuch = addr(ll, "erxnosuch0");
  auto noZone = addr({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  p->AddIPAddr(noSuch);
  p->AddIPAddr(noZone);
  p->AddIPAddr(addr(kHere6));
  std::vector<std::pair<const IPAddress*, std::string>> errors;
  p->OnSendError = [&](const IPAddress& a, const Error& err) {
    // Stores the address of the record and not a copy of it, to show that the callback is given
    // the target that was added. The records must outlive |errors| for this.
    errors.emplace_back(&a, testutil::errorSummary(err));
  };
  for (int cycle = 0; cycle < 2; ++cycle) {
    errors.clear();
    auto [pending, err] = send(&conn4, &conn6);
    ASSERT_FALSE(err);
    // A target that cannot be addressed does not become pending at all, unlike one whose write the
    // socket refused, which stays pending.
    EXPECT_EQ(pending.size(), 1u);
    EXPECT_EQ(rec.counts.Sent, 1);
    // The count is 2 in both cycles and not 4 in the second, because send() starts a new record.
    EXPECT_EQ(rec.counts.WriteErrors, 2);
    // A map makes the comparison independent of the order in which the two errors are reported.
    std::map<const IPAddress*, std::string> got(errors.begin(), errors.end());
    EXPECT_EQ(got, (std::map<const IPAddress*, std::string>{
                       {noSuch.get(), "write ip6:ipv6-icmp ::->fe80::1%erxnosuch0: the zone names "
                                      "no interface [kSocket, errno 19]"},
                       {noZone.get(), "write ip6:ipv6-icmp ::->fe80::2: a scoped address needs a "
                                      "zone [kSocket, errno 19]"}}));
  }
  EXPECT_EQ(conn6.sent().size(), 2u) << "only the unscoped target, once a cycle";
}

TEST_F(SendStep, EchoDataHasTheSizeAskedForWithFiller) {
  p->AddIPAddr(addr(kHere4));
  const struct {
    std::int64_t size;
    size_t len;
  } kCases[] = {{8, 16}, {9, 17}, {56, 64}, {0, 16}, {-5, 16}, {65507, 65515}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    FakeSocket conn{platform::kNetworkIPv4, "0.0.0.0"};
    p->Size = c.size;
    auto [pending, err] = send(&conn, nullptr);
    ASSERT_FALSE(err);
    auto sent = conn.sent();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].msg.size(), c.len);
    EXPECT_EQ(internetChecksum(sent[0].msg), 0);
    // Filler starts at byte 16, after the header and the send time, and consists of bytes of value
    // 1. With a size of 9 that is one byte; with 8 or less the loop checks nothing.
    for (size_t i = 16; i < c.len; ++i) ASSERT_EQ(sent[0].msg[i], 1);
  }
}

TEST_F(SendStep, SkipsTargetsWithoutASocketAndSendsNothingForNone) {
  p->AddIPAddr(addr(kHere4));
  p->AddIPAddr(addr(kHere6));
  auto [pending, err] = send(&conn4, nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_TRUE(waiting(cfg, pending, kHere4));

  // Swaps in a Pinger without targets. The next send() rebuilds the configuration from it, so the
  // two targets above are gone.
  p = NewPinger();
  auto [nothing, err2] = send(&conn4, &conn6);
  EXPECT_FALSE(err2);
  EXPECT_EQ(nothing.size(), 0u);
  EXPECT_EQ(conn6.attempts(), 0);
}

TEST_F(SendStep, RepeatsAWriteRefusedForBufferSpaceAndDropsOtherFailures) {
  p->MaxRTT = 100ms;
  const struct {
    const char* why;
    // Returns the errno that a write shall fail with, or 0 to accept it. The second argument
    // counts the tries from 0, so "n < 2" refuses two of them and lets the third through.
    std::function<int(const IPAddress&, int)> result;
    size_t sent;
  } kCases[] = {
      {"ENOBUFS twice, then accepted", [](const IPAddress&, int n) { return n < 2 ? ENOBUFS : 0; }, 1},
      {"EPERM", [](const IPAddress&, int) { return EPERM; }, 0},
      {"ENETUNREACH", [](const IPAddress&, int) { return ENETUNREACH; }, 0},
      {"ENOBUFS forever: dropped after the bound", [](const IPAddress&, int) { return ENOBUFS; }, 0},
  };
  p->AddIPAddr(addr(kHere4));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    FakeSocket conn{platform::kNetworkIPv4, "0.0.0.0"};
    conn.writeResult = c.result;
    auto [pending, err] = send(&conn, nullptr);
    // A refused write is not an error of the send step, whichever errno it gave.
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(conn.sent().size(), c.sent);
    EXPECT_TRUE(waiting(cfg, pending, kHere4)) << "a target stays pending whatever its write did";
  }
}

// A failing write in a batch costs only its own target.
TEST_F(SendStep, AFailedWriteInABatchDropsOnlyItsTarget) {
  for (int i = 0; i < 20; ++i) p->AddIPAddr(addr({198, 51, 100, static_cast<std::uint8_t>(i)}));
  // The last bytes 0, 5, 10 and 15 are refused, four of the twenty targets, which leaves the 16
  // datagrams expected below. All twenty stay pending.
  conn4.writeResult = [](const IPAddress& dst, int) { return dst.ip[3] % 5 == 0 ? EHOSTUNREACH : 0; };
  auto [pending, err] = send(&conn4, nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(pending.size(), 20u);
  EXPECT_EQ(conn4.sent().size(), 16u);
}

TEST_F(SendStep, RefusesASizeBeyondOneDatagramBeforeAllocatingIt) {
  p->AddIPAddr(addr(kHere4));
  p->AddIPAddr(addr(kHere6));
  const struct {
    std::int64_t size;
    bool v4, v6;  // which socket the step is given
    // Null where the test checks only the start of the message, which is the case for the sizes
    // that no datagram comes near.
    const char* want;
  } kCases[] = {
      {70000, true, false, "encode echo request: message of 70008 bytes exceeds the 65515 bytes of one datagram"},
      {65508, true, true, "encode echo request: message of 65516 bytes exceeds the 65515 bytes of one datagram"},
      {65528, false, true, "encode echo request: message of 65536 bytes exceeds the 65535 bytes of one datagram"},
      {std::int64_t{1} << 40, true, true, nullptr},
      {std::numeric_limits<std::int64_t>::max(), false, true, nullptr},
  };
  // The limits differ by family: 65515 bytes for IPv4, where the 20-byte header counts towards
  // 65535, and 65535 for IPv6, where it does not. So 65508 + 8 = 65516 is refused once an IPv4
  // socket is there. For the largest 64-bit size, adding the header would overflow, and that must
  // end in an error as well.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    FakeSocket c4{platform::kNetworkIPv4, "0.0.0.0"}, c6{platform::kNetworkIPv6, "::"};
    p->Size = c.size;
    auto [pending, err] = send(c.v4 ? &c4 : nullptr, c.v6 ? &c6 : nullptr);
    ASSERT_TRUE(err);
    if (c.want != nullptr) {
      EXPECT_EQ(err.Text(), c.want);
    }
    EXPECT_NE(err.Text().find("encode echo request"), std::string::npos);
    EXPECT_EQ(pending.size(), 0u);
    // When one family's limit is exceeded, nothing is written on the other socket either, although
    // IPv6 could carry the 65516 bytes of the second case.
    EXPECT_EQ(c4.attempts() + c6.attempts(), 0);
  }
  p->Size = 65508;  // too long for IPv4 only
  FakeSocket c6{platform::kNetworkIPv6, "::"};
  // The same Pinger still has its IPv4 target, but without an IPv4 socket that family's limit does
  // not apply, and 65516 bytes fit into an IPv6 datagram.
  auto [pending, err] = send(nullptr, &c6);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(c6.sent().size(), 1u);
}

// Writers wait while the receive buffer is more than half full, but only so long: a
// receiver that never catches up costs time, not requests.
TEST_F(SendStep, WritersWaitForAFullReceiveBufferForABoundedTime) {
  for (int i = 0; i < 300; ++i) {
    // Splits the index over the last two bytes, as one byte holds only 256 values: 299 becomes
    // 198.51.1.43.
    p->AddIPAddr(addr({198, 51, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i % 256)}));
  }
  // Atomic, so that the count stays right if the callback is run from other threads than the
  // test's.
  std::atomic<int> asked{0};
  conn4.backlog = [&] {
    ++asked;
    return 0.9;
  };
  // The steady clock, as a step of the wall clock would distort the measured time.
  const auto t0 = std::chrono::steady_clock::now();
  auto [pending, err] = send(&conn4, nullptr);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(err);
  EXPECT_EQ(conn4.sent().size(), 300u);
  EXPECT_GT(asked.load(), 1);
  // The lower bound shows that the writers did wait, and the upper one that they gave up waiting
  // although the buffer never drained.
  EXPECT_GE(took, 20ms);
  EXPECT_LT(took, 5s);

  // Half full and draining: writers go on once it is below a quarter.
  std::atomic<int> calls{0};
  // The first two calls report 0.6, above half, which makes writers wait. From the third on it is
  // 0.1, below a quarter, which lets them go on.
  conn4.backlog = [&] { return ++calls < 3 ? 0.6 : 0.1; };
  auto [pending2, err2] = send(&conn4, nullptr);
  EXPECT_FALSE(err2);
  // The socket still lists the 300 datagrams of the first send, so 600 means that the second one
  // wrote all of its own.
  EXPECT_EQ(conn4.sent().size(), 600u);
}

TEST_F(SendStep, ManyTargetsAllWrittenBeforeItReturns) {
  for (int i = 0; i < 1000; ++i) {
    p->AddIPAddr(addr({198, 51, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i % 256)}));
  }
  auto [pending, err] = send(&conn4, nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(pending.size(), 1000u);
  auto sent = conn4.sent();
  ASSERT_EQ(sent.size(), 1000u);
  // Read after the send, because the step draws a new identifier before it writes.
  const auto id = idSeq(*p).first;
  std::set<std::string> dsts;
  for (const auto& d : sent) {
    EXPECT_EQ(be16(d.msg, 4), id);
    EXPECT_EQ(be16(d.msg, 6), rec.echo.SeqFor(*keyOf(d.dst)));
    EXPECT_EQ(internetChecksum(d.msg), 0);
    dsts.insert(d.dst.String());
  }
  // Together with the 1000 datagrams counted above, 1000 different destinations leave no room for
  // a target written twice or left out.
  EXPECT_EQ(dsts.size(), 1000u) << "each target once";
}

// Reply processing, starting from a valid reply and changing one thing at a time.
struct ProcRecv : ::testing::Test {
  std::unique_ptr<Pinger> p = NewPinger();
  CycleConfig cfg;
  CycleRecord rec;
  // Refers into |rec|. Assigning a new record to |rec| keeps the reference valid, and assigning to
  // |pending| changes the record that procRecv sees.
  Pending& pending = rec.pending;
  std::vector<std::pair<std::string, Duration>> reports;
  // As header bytes these are 0x10 0xe1 and 0x04 0xd2.
  std::uint16_t id = 4321, seq = 1234;
  // The cycle's send step began this long before startCycle().
  static constexpr Duration kSendStepAgo = 10s;

  void SetUp() override {
    p->AddIPAddr(addr(kHere4));
    p->AddIPAddr(addr(kHere6));
    // Has to be set before startCycle(), because reply processing calls the callback held by the
    // configuration and does not see the Pinger.
    p->OnRecv = [this](const IPAddress& a, Duration rtt) { reports.emplace_back(a.String(), rtt); };
    startCycle();
  }

  // A fresh cycle of the Pinger's current targets, all pending, with no reports yet.
  void startCycle() {
    // No request is sent here. The steps below fill in by hand what a send step would have left
    // behind, with one sequence number shared by both targets.
    ASSERT_FALSE(internal::makeCycleConfig(*p, &cfg));
    rec = CycleRecord();
    rec.echo.id = id;
    rec.echo.seq = seq;
    // Opens the range of valid send times ten seconds ago, so that replies sent a few milliseconds
    // or even two seconds ago fall inside it.
    rec.echo.sendStartNs = (platform::wallNow() - kSendStepAgo).time_since_epoch().count();
    // Must come after the new record is assigned, which would otherwise wipe the set. It is sized
    // for the targets first, and then their indexes are marked one by one.
    pending = Pending(cfg.targets->size());
    for (size_t i = 0; i < cfg.targets->size(); ++i) pending.Add(i);
    reports.clear();
  }

  // An echo reply sent |ago| before now, as the datagram carried it.
  std::vector<std::uint8_t> reply(std::uint8_t type, Duration ago = 5ms, size_t dataLen = 8) {
    // The code and checksum stay zero, as reply processing does not look at either.
    std::vector<std::uint8_t> b(8 + dataLen, 0);
    b[0] = type;
    b[4] = static_cast<std::uint8_t>(id >> 8);
    b[5] = static_cast<std::uint8_t>(id);
    b[6] = static_cast<std::uint8_t>(seq >> 8);
    b[7] = static_cast<std::uint8_t>(seq);
    // A negative |ago| puts the send time into the future, which a test below uses for a reply
    // that seems to be sent after it came.
    auto t = timeToBytes(platform::wallNow() - ago);
    // Copies no more of the send time than the data can hold: with four data bytes the first four
    // of its eight, with none nothing at all. Data beyond eight bytes stays zero.
    std::copy(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(dataLen, 8)), b.begin() + 8);
    return b;
  }
  void deliver(const std::vector<std::uint8_t>& bytes, std::vector<std::uint8_t> from,
               std::int64_t rxNs = platform::kNoRxTime) {
    internal::packet pkt;
    // The source has no zone here, so a scoped address would get no key and end up as the empty
    // one. The test of a scoped reply therefore builds its packet itself.
    pkt.from = keyOf(IPAddress{std::move(from), ""}).value_or(AddrKey{});
    pkt.rxNs = rxNs;
    pkt.len = static_cast<std::uint32_t>(bytes.size());
    internal::procRecv(cfg, rec, pkt, bytes);
  }
  bool waits(std::vector<std::uint8_t> ip) { return waiting(cfg, pending, std::move(ip)); }
};

TEST_F(ProcRecv, ReportsTheFirstReplyOfAPendingTargetWithItsRTT) {
  deliver(reply(0, 5ms), kHere4);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "192.0.2.1");
  EXPECT_GE(reports[0].second, 5ms);
  // The round trip ends only when the reply is processed, as no receive time is given, so it is
  // somewhat longer than 5 ms. The bound is wide enough for a slow machine.
  EXPECT_LT(reports[0].second, 1s);
  EXPECT_FALSE(waits(kHere4));

  deliver(reply(0), kHere4);  // a second reply of the same target
  EXPECT_EQ(reports.size(), 1u);

  deliver(reply(129, 7ms), kHere6);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].first, "2001:db8::1");
  EXPECT_GE(reports[1].second, 7ms);

  // A datagram longer than the receive buffer was cut: its send time is still there.
  startCycle();
  auto longReply = reply(0, 5ms, 1000);
  // The cut drops the end of the data only. The send time sits in bytes 8 to 15 and survives.
  longReply.resize(internal::kRecvBufferSize);
  deliver(longReply, kHere4);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_GE(reports[0].second, 5ms);
}

// The round trip ends when the kernel received the reply, however late the reply is
// processed; without a receive time the clock is read in reply processing.
TEST_F(ProcRecv, TheRoundTripEndsAtTheKernelsReceiveTime) {
  const auto sent = platform::wallNow() - 2s;  // processed two seconds after it came
  auto b = reply(0);
  const auto t = timeToBytes(sent);
  std::copy(t.begin(), t.end(), b.begin() + 8);
  // The receive time is set to 1234567 ns after the send time, so the expected value is exact.
  // Were the clock read instead, the result would be two seconds or more.
  deliver(b, kHere4, (sent + 1234567ns).time_since_epoch().count());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].second, 1234567ns);

  deliver(reply(129, 2s), kHere6);  // no receive time
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_GE(reports[1].second, 2s);
}

// It begins when the kernel sent the request, where the kernel gave that time, and at
// the send time in the request's data elsewhere.
TEST_F(ProcRecv, TheRoundTripBeginsAtTheKernelsTransmitTimeWhereThereIsOne) {
  const auto stamped = platform::wallNow() - 1s;  // the data's time, a second before
  auto b = reply(0);
  const auto t = timeToBytes(stamped);
  std::copy(t.begin(), t.end(), b.begin() + 8);
  rec.sendNs.assign(cfg.targets->size(), internal::kNoSendTime);
  const std::int64_t txNs = (stamped + 400ms).time_since_epoch().count();
  rec.sendNs[cfg.targets->Find(*keyOf(*addr(kHere4)))] = txNs;
  deliver(b, kHere4, txNs + 5678);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].second, 5678ns);

  // Without a transmit time for the target: the data's time.
  auto b6 = reply(129);
  std::copy(t.begin(), t.end(), b6.begin() + 8);
  deliver(b6, kHere6, (stamped + 4321ns).time_since_epoch().count());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].second, 4321ns);
}

// The send time must lie from the start of the send step to the kernel's receive time,
// both ends included.
TEST_F(ProcRecv, TheSendTimeLiesBetweenTheSendStepAndTheReceiveTime) {
  // Kept aside because startCycle() moves the start to ten seconds before its own call. It is put
  // back for each case, so that "one nanosecond before the start" stays exact.
  const std::int64_t start = rec.echo.sendStartNs;
  const std::int64_t rx = platform::wallNow().time_since_epoch().count();
  const struct {
    std::int64_t sent;
    bool own;
  } kCases[] = {{start - 1, false}, {start, true}, {rx, true}, {rx + 1, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sent - start);
    startCycle();
    rec.echo.sendStartNs = start;
    auto b = reply(0);
    const auto t = timeToBytes(platform::WallTime(Duration(c.sent)));
    std::copy(t.begin(), t.end(), b.begin() + 8);
    deliver(b, kHere4, rx);
    EXPECT_EQ(reports.size(), c.own ? 1u : 0u);
    if (c.own) {
      EXPECT_EQ(reports[0].second, Duration(rx - c.sent));
    }
    // A send time outside the range is counted with the duplicates and leads to no report. At the
    // upper end the request and reply times are equal, and a round trip of zero is still reported.
    EXPECT_EQ(rec.counts.Duplicate, c.own ? 0 : 1);
  }
}

TEST_F(ProcRecv, IgnoresWhatIsNotAnEchoReplyFromAPendingTarget) {
  const struct {
    const char* why;
    std::function<std::vector<std::uint8_t>(ProcRecv&)> bytes;
    std::vector<std::uint8_t> from;
  } kCases[] = {
      {"source is not a target", [](ProcRecv& t) { return t.reply(0); }, {192, 0, 2, 99}},
      {"ICMPv6 reply type on ICMP", [](ProcRecv& t) { return t.reply(129); }, kHere4},
      {"ICMP reply type on ICMPv6", [](ProcRecv& t) { return t.reply(0); }, kHere6},
      {"our own echo request", [](ProcRecv& t) { return t.reply(8); }, kHere4},
      {"echo request with a zero identifier and sequence",
       [](ProcRecv&) { return std::vector<std::uint8_t>(internal::kRecvBufferSize, 0x00); }, {192, 0, 2, 98}},
      {"destination unreachable", [](ProcRecv& t) { auto b = t.reply(3); b[1] = 1; return b; }, kHere4},
      {"short message", [](ProcRecv&) { return std::vector<std::uint8_t>{0, 0, 0}; }, kHere4},
      {"reply without sequence number", [](ProcRecv&) { return std::vector<std::uint8_t>{0, 0, 0, 0, 0, 1}; }, kHere4},
      {"nothing at all", [](ProcRecv&) { return std::vector<std::uint8_t>{}; }, kHere6},
  };
  // The cases share one cycle on purpose: none of them may take a target out, so both are still
  // pending after the last.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    deliver(c.bytes(*this), c.from);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(pending.size(), 2u);
  }
}

TEST_F(ProcRecv, AcceptsBadChecksumsAndCodes) {
  // Byte 2 belongs to the checksum and byte 1 is the code. A new cycle per round is needed, since
  // the first reply ends the wait for the target.
  for (size_t at : {size_t{2}, size_t{1}}) {
    SCOPED_TRACE(at);
    startCycle();
    auto b = reply(0, 3ms);
    b[at] = 0xde;
    deliver(b, kHere4);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_GE(reports[0].second, 3ms);
  }
}

// A reply with another cycle's identifier or sequence number, one whose data cannot
// hold a send time, or one whose send time no request of this cycle carried (before the
// send step began, after the reply came: forged, or a step of the clock), does not end
// the wait: the target's own reply still counts.
TEST_F(ProcRecv, AForeignOrShortReplyLeavesTheTargetPendingForItsOwn) {
  // Makes a function that builds a reply with the exact send time |ns|, given in nanoseconds since
  // the epoch. It captures the value by copy, as it runs after sentAt has returned.
  auto sentAt = [](std::int64_t ns) {
    return [ns](ProcRecv& t) {
      auto b = t.reply(0);
      const auto bytes = timeToBytes(platform::WallTime(Duration(ns)));
      std::copy(bytes.begin(), bytes.end(), b.begin() + 8);
      return b;
    };
  };
  // The offset of ten days added to this below is computed in 64 bits, since 240 * 3600 *
  // 1000000000 does not fit into 32.
  const std::int64_t now = platform::wallNow().time_since_epoch().count();
  const struct {
    const char* why;
    std::function<std::vector<std::uint8_t>(ProcRecv&)> bytes;
  } kCases[] = {
      {"another identifier", [](ProcRecv& t) { auto b = t.reply(0); b[4] ^= 0x99; return b; }},
      {"another sequence number", [](ProcRecv& t) { auto b = t.reply(0); b[7] ^= 0x99; return b; }},
      {"no data", [](ProcRecv& t) { return t.reply(0, 1ms, 0); }},
      {"four data bytes", [](ProcRecv& t) { return t.reply(0, 1ms, 4); }},
      {"seven data bytes", [](ProcRecv& t) { return t.reply(0, 1ms, 7); }},
      {"sent before the send step", [](ProcRecv& t) { return t.reply(0, kSendStepAgo + 1s); }},
      {"sent after it came", [](ProcRecv& t) { return t.reply(0, -2s); }},
      {"sent ten days ahead", sentAt(now + std::int64_t{240} * 3600 * 1000000000)},
      {"sent at the epoch", sentAt(0)},
      {"the largest send time", sentAt(INT64_MAX)},
      {"the smallest send time", sentAt(INT64_MIN)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    startCycle();
    // The bytes are built only now, after startCycle(), so send times relative to the clock match
    // the cycle under test. For the smallest send time, receive time minus send time exceeds 64
    // bits, so the range has to be checked before the subtraction.
    deliver(c.bytes(*this), kHere4);
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(waits(kHere4));
    // The target has so far been answered only by replies that are not its own. Its own reply
    // takes it off this list again, as the last check shows.
    EXPECT_EQ(pending.OnlyForeign().size(), 1u);
    deliver(reply(0, 3ms), kHere4);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_GE(reports[0].second, 3ms);
    EXPECT_LT(reports[0].second, 1s);
    EXPECT_TRUE(pending.OnlyForeign().empty());
  }
}

TEST_F(ProcRecv, WithoutOnRecvStillTakesTheTargetOutOfPending) {
  // Cleared in the configuration and not in the Pinger, because procRecv reads it from there and
  // the cycle has already begun.
  cfg.onRecv = nullptr;
  deliver(reply(0), kHere4);
  EXPECT_FALSE(waits(kHere4));
}

TEST_F(ProcRecv, AScopedReplyCarriesItsInterfacesName) {
  const std::vector<std::uint8_t> ll = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The target is added by interface index, while the report must carry the name.
  p->AddIPAddr(addr(ll, std::to_string(if_nametoindex("lo"))));
  // Rebuilds the configuration, as the one made in SetUp does not hold the new target yet.
  startCycle();
  internal::packet pkt;
  // Built from the address bytes and the numeric interface index, which deliver() has no way to
  // pass on.
  pkt.from = AddrKey::fromIPv6(ll.data(), if_nametoindex("lo"));
  const auto b = reply(129);
  pkt.len = static_cast<std::uint32_t>(b.size());
  internal::procRecv(cfg, rec, pkt, b);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "fe80::1%lo");
}

TEST_F(ProcRecv, CountsEveryPacketInOneBucket) {
  const struct {
    const char* why;
    std::function<std::vector<std::uint8_t>(ProcRecv&)> bytes;
    std::vector<std::uint8_t> from;
    // A pointer to member, so that one loop can check a different counter per case.
    std::int64_t CycleStats::*bucket;
  } kCases[] = {
      {"a reply", [](ProcRecv& t) { return t.reply(0); }, kHere4, &CycleStats::Reported},
      {"its second reply", [](ProcRecv& t) { return t.reply(0); }, kHere4, &CycleStats::Duplicate},
      {"from an address that is no target", [](ProcRecv& t) { return t.reply(0); }, {192, 0, 2, 99},
       &CycleStats::NotTarget},
      {"our own echo request", [](ProcRecv& t) { return t.reply(128); }, kHere6,
       &CycleStats::NotEchoReply},
      {"an ICMP reply type on ICMPv6", [](ProcRecv& t) { return t.reply(0); }, kHere6,
       &CycleStats::NotEchoReply},
      {"too short for ICMP", [](ProcRecv&) { return std::vector<std::uint8_t>{129, 0, 0}; }, kHere6,
       &CycleStats::Unreadable},
      {"an echo reply without sequence number",
       [](ProcRecv&) { return std::vector<std::uint8_t>{129, 0, 0, 0, 0, 1}; }, kHere6,
       &CycleStats::Unreadable},
      // Counted as second replies, unless the window ends without the target's own.
      {"a reply to another cycle", [](ProcRecv& t) { auto b = t.reply(129); b[7] ^= 1; return b; },
       kHere6, &CycleStats::Duplicate},
      {"a reply too short for a send time", [](ProcRecv& t) { return t.reply(129, 5ms, 4); }, kHere6,
       &CycleStats::Duplicate},
      {"its own reply after those", [](ProcRecv& t) { return t.reply(129); }, kHere6,
       &CycleStats::Reported},
  };
  const CycleStats& counts = rec.counts;
  CycleStats want;
  // The order of the cases matters, because they share one cycle: the second reply is a duplicate
  // only after the first, and the last case shows that the foreign and short replies before it did
  // not use up the IPv6 target.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    deliver(c.bytes(*this), c.from);
    ++(want.*c.bucket);
    EXPECT_EQ(counts.*c.bucket, want.*c.bucket);
  }
  EXPECT_EQ(counts.ZeroRTT, 0);
  // The loop checks only the bucket a packet belongs in. The sum over all five must equal the ten
  // packets delivered, which fails if one was counted twice or not at all.
  EXPECT_EQ(counts.NotTarget + counts.NotEchoReply + counts.Unreadable + counts.Duplicate +
                counts.Reported,
            static_cast<std::int64_t>(std::size(kCases)));
}

}  // namespace
}  // namespace echoround
