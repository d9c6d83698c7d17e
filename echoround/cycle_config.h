// The configuration of one cycle: every field of the Pinger that its user sets, and its
// target set, read once at the start of Run() and not changed after. The send step,
// reply processing and the cycle driver read their settings from it and from nowhere
// else, so that a field changed while a cycle runs (which the API does not allow, Debug
// aside) changes nothing in that cycle. Built by Run(); tests build one to drive a step.
#ifndef ECHOROUND_CYCLE_CONFIG_H_
#define ECHOROUND_CYCLE_CONFIG_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "echoround/echoround.h"
#include "echoround/platform/open_socket.h"
#include "echoround/platform/socket_options.h"
#include "echoround/target_table.h"

namespace echoround::internal {

struct CycleConfig {
  std::shared_ptr<const TargetTable> targets;  // with the zones that name an interface now
  // Scoped targets that name no interface (no zone, or none of that name): no request
  // can be sent to them, and the send step says so through OnSendError.
  std::vector<std::shared_ptr<const IPAddress>> noInterface;
  bool has4 = false;      // a socket is opened for each family that has had a target
  bool has6 = false;
  std::size_t size = 8;   // echo data length (Size, at least the send time)
  Duration maxRTT{};      // the wait window, positive
  SocketKind sockets = SocketKind::kRaw;
  platform::Net* net = &platform::systemNet();  // where the cycle's sockets come from
  platform::ListenOptions options4;  // Source with the shared settings
  platform::ListenOptions options6;  // Source6 with the shared settings
  std::function<void(const IPAddress&, Duration)> onRecv;
  std::function<void(const std::shared_ptr<const IPAddress>&, Duration)> onRecvTarget;
  std::function<void(const std::shared_ptr<const IPAddress>&, Duration, const ReplyInfo&)>
      onRecvInfo;  // when set, the sockets are opened with ListenOptions::replyInfo
  std::function<void(const std::shared_ptr<const IPAddress>&, Duration)> onDuplicate;
  std::function<void()> onIdle;
  std::function<void(const IPAddress&, const Error&)> onSendError;
};

// Reads the configuration of a cycle of |p| into |*out|; gives the refusal of a setting
// no cycle can run with (a MaxRTT that is not positive), with |*out| unusable.
Error makeCycleConfig(Pinger& p, CycleConfig* out);

}  // namespace echoround::internal

#endif  // ECHOROUND_CYCLE_CONFIG_H_
