// The public class: NewPinger, the target set (AddIPAddr) and the cycle's entry points
// Run, Stop, Err and Stats, and the descriptors a cycle holds. The cycle itself is the
// driver's (cycle.cc).
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "echoround/address.h"
#include "echoround/cycle.h"
#include "echoround/cycle_config.h"
#include "echoround/cycle_record.h"
#include "echoround/echo_numbers.h"
#include "echoround/echoround.h"
#include "echoround/pinger_internal.h"
#include "echoround/platform/clock.h"
#include "echoround/platform/mutex.h"

namespace echoround {

Pinger::Pinger() : state(std::make_unique<State>()) {}
Pinger::~Pinger() = default;

std::unique_ptr<Pinger> NewPinger() {
  internal::seedEchoNumbers(platform::wallNow().time_since_epoch().count());
  std::unique_ptr<Pinger> p(new Pinger());
  internal::PingerState& s = internal::stateOf(*p);
  platform::MutexLock lock(&s.mu);
  s.id = internal::drawEchoNumber();
  s.seq = internal::drawEchoNumber();
  return p;
}

void Pinger::AddIPAddr(std::shared_ptr<const IPAddress> addr) {
  if (!addr) return;
  const std::optional<AddrKey> key = keyOf(*addr);  // may look the zone's interface up
  platform::MutexLock lock(&state->mu);
  if (isIPv4(addr->ip)) {
    state->hasIPv4 = true;
  } else if (isIPv6(addr->ip)) {
    state->hasIPv6 = true;
  }
  if (!key) {
    state->unkeyed[addr->String()] = std::move(addr);
    return;
  }
  // A cycle that still holds the table keeps its own copy.
  if (state->addrs.use_count() > 1) state->addrs = std::make_shared<internal::TargetTable>(*state->addrs);
  state->addrs->Put(*key, std::move(addr));
}

Error Pinger::Run() {
  internal::PingerState& s = *state;
  if (!s.control.Begin()) {
    return Error(ErrorKind::kInvalidArgument,
                 "echoround: Run called while another Run of the same Pinger is running");
  }
  struct EndCycle {
    internal::CycleControl& control;
    ~EndCycle() { control.End(); }
  } endCycle{s.control};
  std::shared_ptr<internal::context> ctx = internal::newContext();
  {
    platform::MutexLock lock(&s.mu);
    s.ctx = ctx;
    s.stats = CycleStats();
  }
  // The fields are read here, once: the cycle sees none of their changes.
  internal::CycleConfig cfg;
  if (Error refused = internal::makeCycleConfig(*this, &cfg)) {
    internal::CycleRecord rec;
    rec.err = refused;
    internal::publish(*this, *ctx, rec, false);
    return refused;
  }
  if (std::exception_ptr thrown = internal::run(*this, cfg, *ctx)) std::rethrow_exception(thrown);
  platform::MutexLock lock(&s.mu);
  return ctx->err;
}

void Pinger::Stop() { state->control.Stop(); }

Error Pinger::Err() {
  platform::MutexLock lock(&state->mu);
  return state->ctx ? state->ctx->err : Error();
}

std::size_t Pinger::CycleDescriptors(SocketKind kind, std::size_t targets) {
  const std::size_t raw = internal::descriptorsPerFamily(platform::SocketType::kRaw, targets);
  if (kind == SocketKind::kRaw) return raw;
  return std::max(raw, internal::descriptorsPerFamily(platform::SocketType::kDatagram, targets));
}

CycleStats Pinger::Stats() {
  platform::MutexLock lock(&state->mu);
  return state->stats;
}

}  // namespace echoround
