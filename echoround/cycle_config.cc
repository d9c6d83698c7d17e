#include "echoround/cycle_config.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "echoround/address.h"
#include "echoround/echo.h"
#include "echoround/pinger_internal.h"
#include "echoround/platform/mutex.h"

namespace echoround::internal {

Error makeCycleConfig(Pinger& p, CycleConfig* out) {
  if (p.MaxRTT <= Duration::zero()) {
    return Error(ErrorKind::kInvalidArgument,
                 "echoround: MaxRTT must be positive, not " + std::to_string(p.MaxRTT.count()) + "ns");
  }
  PingerState& s = stateOf(p);
  // Starts from a new configuration, so that a field added later never keeps the value
  // of a configuration that a caller reuses.
  *out = CycleConfig();
  CycleConfig& cfg = *out;
  cfg.size = static_cast<std::size_t>(std::max<std::int64_t>(p.Size, kSendTimeSize));
  cfg.maxRTT = p.MaxRTT;
  cfg.sockets = p.Sockets;
  cfg.net = s.net;
  platform::ListenOptions& o4 = cfg.options4;
  o4.address = p.Source;
  o4.interface = p.Interface;
  o4.ttl = p.TTL;
  o4.trafficClass = p.TrafficClass;
  o4.mark = p.Mark;
  o4.dontFragment = p.DontFragment;
  std::vector<std::shared_ptr<const IPAddress>> zoned;
  {
    platform::MutexLock lock(&s.mu);
    cfg.targets = s.addrs;
    cfg.has4 = s.hasIPv4;
    cfg.has6 = s.hasIPv6;
    cfg.onRecv = p.OnRecv;
    cfg.onRecvTarget = p.OnRecvTarget;
    cfg.onRecvInfo = p.OnRecvInfo;
    cfg.onDuplicate = p.OnDuplicate;
    cfg.onIdle = p.OnIdle;
    cfg.onSendError = p.OnSendError;
    for (const auto& [text, addr] : s.unkeyed) {
      if (isIPv6(addr->ip)) zoned.push_back(addr);
    }
  }
  // The sockets give each reply's details only to a cycle that reports them.
  o4.replyInfo = static_cast<bool>(cfg.onRecvInfo);
  cfg.options6 = o4;
  cfg.options6.address = p.Source6;
  // A zone whose interface was not there when the target was added (or not in the
  // network namespace it was added in) may name one now.
  std::shared_ptr<TargetTable> table;
  for (const auto& addr : zoned) {
    const std::optional<AddrKey> key = keyOf(*addr);
    if (!key) {
      cfg.noInterface.push_back(addr);
      continue;
    }
    if (cfg.targets->Find(*key) != TargetTable::kNone) continue;
    if (!table) table = std::make_shared<TargetTable>(*cfg.targets);
    if (table->Find(*key) == TargetTable::kNone) table->Put(*key, addr);
  }
  if (table) cfg.targets = std::move(table);
  return Error();
}

}  // namespace echoround::internal
