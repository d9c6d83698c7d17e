// Microbenchmarks of the hot paths of a cycle: reply processing per packet, echo request
// building, address text and duration text. Each benchmark runs for a bounded time
// (kMinTime, or --benchmark_min_time) and touches no socket and no clock but its own.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "echoround/address.h"
#include "echoround/echo.h"
#include "echoround/echoround.h"
#include "echoround/cycle_config.h"
#include "echoround/cycle_record.h"
#include "echoround/pinger_internal.h"
#include "echoround/reply.h"
#include "frontend/report.h"
#include "bench/loopback_targets.h"

namespace echoround {
namespace {

using internal::packet;
using internal::CycleRecord;
using internal::Pending;

constexpr double kMinTime = 0.2;  // seconds per benchmark
constexpr std::uint16_t kID = 4321;
constexpr std::uint16_t kSeq = 1234;

using bench::loopbackTarget;

// A reply as the read leaves it: an echo reply with the cycle's identifier and sequence
// number, its IPv4 header already removed, the bytes the datagram carried.
std::vector<std::uint8_t> replyBytes(std::uint16_t id, std::uint16_t seq) {
  std::vector<std::uint8_t> msg;
  const std::vector<std::uint8_t> data = echoData(platform::wallNow(), 8);
  if (buildEchoRequest(kEchoRequestV4, id, seq, data, &msg)) std::abort();
  msg[0] = kEchoReplyV4;
  return msg;
}

// A cycle's configuration of a Pinger with |n| loopback targets, the cycle's identifier
// and sequence number, and one received packet per target, as reply processing finds
// them during a wait window.
struct ReplyFixture {
  std::unique_ptr<Pinger> p = NewPinger();
  internal::CycleConfig cfg;
  std::vector<packet> packets;
  std::vector<std::uint8_t> bytes = replyBytes(kID, kSeq);
  long reports = 0;

  explicit ReplyFixture(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto a = std::make_shared<const IPAddress>(IPAddress{loopbackTarget(i), ""});
      p->AddIPAddr(a);
      packet pkt;
      pkt.from = *keyOf(*a);
      pkt.rxNs = platform::wallNow().time_since_epoch().count();
      pkt.len = static_cast<std::uint32_t>(bytes.size());
      packets.push_back(pkt);
    }
    p->OnRecv = [this](const IPAddress&, Duration) { ++reports; };
    if (internal::makeCycleConfig(*p, &cfg)) std::abort();
  }

  // The cycle's record with every target pending, or with none when |pending| is false.
  CycleRecord record(bool pending = true) const {
    CycleRecord rec;
    rec.echo.id = kID;
    rec.echo.seq = kSeq;
    rec.pending = Pending(cfg.targets->size());
    for (std::size_t i = 0; pending && i < cfg.targets->size(); ++i) rec.pending.Add(i);
    return rec;
  }
};

// The first reply of each pending target: looked up, parsed, timed, taken out of pending
// and reported. pending is filled again, outside the timing, after every target replied.
void BM_ProcRecvReport(benchmark::State& state) {
  ReplyFixture f(static_cast<std::size_t>(state.range(0)));
  CycleRecord rec = f.record();
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == f.packets.size()) {
      state.PauseTiming();
      rec = f.record();
      next = 0;
      state.ResumeTiming();
    }
    internal::procRecv(f.cfg, rec, f.packets[next++], f.bytes);
  }
  state.SetItemsProcessed(state.iterations());
  if (f.reports < static_cast<long>(state.iterations())) state.SkipWithError("a reply was not reported");
}
BENCHMARK(BM_ProcRecvReport)->Arg(1000)->Arg(65536)->MinTime(kMinTime);

// A second reply from a target that was reported already: looked up, parsed, not reported.
void BM_ProcRecvDuplicate(benchmark::State& state) {
  ReplyFixture f(static_cast<std::size_t>(state.range(0)));
  CycleRecord rec = f.record(false);
  std::size_t next = 0;
  for (auto _ : state) {
    internal::procRecv(f.cfg, rec, f.packets[next], f.bytes);
    if (++next == f.packets.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcRecvDuplicate)->Arg(65536)->MinTime(kMinTime);

// A datagram from an address that is not a target: dropped after the look-up.
void BM_ProcRecvForeign(benchmark::State& state) {
  ReplyFixture f(static_cast<std::size_t>(state.range(0)));
  CycleRecord rec = f.record();
  const std::uint8_t home[4] = {127, 0, 0, 1};
  packet foreign;
  foreign.from = AddrKey::fromIPv4(home);
  foreign.len = static_cast<std::uint32_t>(f.bytes.size());
  for (auto _ : state) internal::procRecv(f.cfg, rec, foreign, f.bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcRecvForeign)->Arg(65536)->MinTime(kMinTime);

// The echo data of one request: the send time, then filler up to Size.
void BM_EchoData(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const platform::WallTime now = platform::wallNow();
  for (auto _ : state) benchmark::DoNotOptimize(echoData(now, size));
}
BENCHMARK(BM_EchoData)->Arg(8)->Arg(56)->Arg(1472)->MinTime(kMinTime);

// Building and encoding one request from its echo data, with the checksum for IPv4.
void BM_BuildEchoRequest(benchmark::State& state) {
  const std::vector<std::uint8_t> data =
      echoData(platform::wallNow(), static_cast<std::size_t>(state.range(1)));
  const auto type = static_cast<std::uint8_t>(state.range(0));
  std::vector<std::uint8_t> msg;
  for (auto _ : state) {
    Error err = buildEchoRequest(type, kID, kSeq, data, &msg);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(msg.data());
  }
}
BENCHMARK(BM_BuildEchoRequest)
    ->ArgNames({"type", "size"})
    ->Args({kEchoRequestV4, 8})
    ->Args({kEchoRequestV4, 56})
    ->Args({kEchoRequestV4, 1472})
    ->Args({kEchoRequestV6, 8})
    ->MinTime(kMinTime);

// Putting a fresh send time into a built request right before it is written.
void BM_RestampEchoRequest(benchmark::State& state) {
  std::vector<std::uint8_t> msg;
  const std::vector<std::uint8_t> data =
      echoData(platform::wallNow(), static_cast<std::size_t>(state.range(1)));
  if (buildEchoRequest(static_cast<std::uint8_t>(state.range(0)), kID, kSeq, data, &msg)) {
    state.SkipWithError("building the request failed");
    return;
  }
  platform::WallTime now = platform::wallNow();
  for (auto _ : state) {
    now += std::chrono::nanoseconds(1);
    restampEchoRequest(msg, now);
    benchmark::DoNotOptimize(msg.data());
  }
}
BENCHMARK(BM_RestampEchoRequest)
    ->ArgNames({"type", "size"})
    ->Args({kEchoRequestV4, 8})
    ->Args({kEchoRequestV4, 1472})
    ->Args({kEchoRequestV6, 8})
    ->MinTime(kMinTime);

// The wall clock read that goes with every request and every reply.
void BM_WallNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::wallNow());
}
BENCHMARK(BM_WallNow)->MinTime(kMinTime);

// Address text, the key of the target set and of pending, made once per reply.
void BM_AddressText(benchmark::State& state) {
  static const IPAddress kAddrs[] = {
      {{127, 1, 2, 3}, ""},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7}, ""},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, ""},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55}, "eth0"},
  };
  const IPAddress& a = kAddrs[state.range(0)];
  state.SetLabel(a.String());
  for (auto _ : state) benchmark::DoNotOptimize(a.String());
}
BENCHMARK(BM_AddressText)->DenseRange(0, 3)->MinTime(kMinTime);

// Duration text of a round-trip time, made once per report line.
void BM_DurationText(benchmark::State& state) {
  const std::int64_t ns = state.range(0);
  state.SetLabel(frontend::durationText(ns));
  for (auto _ : state) benchmark::DoNotOptimize(frontend::durationText(ns));
}
BENCHMARK(BM_DurationText)
    ->Arg(0)
    ->Arg(118'250)             // a loopback round trip
    ->Arg(12'500'000)          // a far host
    ->Arg(5'400'000'000'000)   // 1h30m0s
    ->Arg(INT64_MIN)
    ->MinTime(kMinTime);

// A whole report line, as the tool writes it per reply.
void BM_ReportLine(benchmark::State& state) {
  const IPAddress a{{127, 0, 0, 1}, ""};
  for (auto _ : state) benchmark::DoNotOptimize(frontend::reportLine(a, Duration(118'250)));
}
BENCHMARK(BM_ReportLine)->MinTime(kMinTime);

}  // namespace
}  // namespace echoround

BENCHMARK_MAIN();
