// The numbering of the benchmarks' loopback targets: target 0 is 127.1.0.0, and they go
// upwards from there to 127.255.255.255 (16,711,680 targets).
#ifndef ECHOROUND_BENCH_LOOPBACK_TARGETS_H_
#define ECHOROUND_BENCH_LOOPBACK_TARGETS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

inline constexpr long kMaxLoopbackTargets = 255L * 65536;

// The address bytes of loopback target |i|, 0 <= i < kMaxLoopbackTargets.
inline std::vector<std::uint8_t> loopbackTarget(std::size_t i) {
  return {127, static_cast<std::uint8_t>(1 + i / 65536), static_cast<std::uint8_t>(i / 256 % 256),
          static_cast<std::uint8_t>(i % 256)};
}

// The number of the loopback target |ip|, or -1 when it is none.
inline long loopbackTargetNumber(const std::vector<std::uint8_t>& ip) {
  if (ip.size() != 4 || ip[0] != 127 || ip[1] == 0) return -1;
  return (long{ip[1]} - 1) * 65536 + long{ip[2]} * 256 + long{ip[3]};
}

}  // namespace bench

#endif  // ECHOROUND_BENCH_LOOPBACK_TARGETS_H_
