/*
 * Keeps targets in a vector in insertion order and finds them by key through a separate slot array
 * with linear probing. Nothing is removed, so a target's index stays valid and a probe can stop at
 * the first empty slot.
 */
#include "echoround/target_table.h"

#include <algorithm>
#include <utility>

namespace echoround::internal {

void TargetTable::Put(const AddrKey& key, std::shared_ptr<const IPAddress> addr) {
  const std::size_t at = Find(key);
  if (at != kNone) {
    targets_[at].addr = std::move(addr);
    return;
  }
  targets_.push_back({key, std::move(addr)});
  // At most half the slots in use.
  if (2 * targets_.size() > slots_.size()) {
    // The rebuild also places the new target, already in targets_. The ninth, for example,
    // outgrows 16 slots (18 > 16) and asks for 36, which becomes 64.
    rehash(std::max<std::size_t>(16, 4 * targets_.size()));
    return;
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = key.hash() & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = static_cast<std::uint32_t>(targets_.size());
}

std::size_t TargetTable::Find(const AddrKey& key) const {
  if (slots_.empty()) return kNone;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = key.hash() & mask; slots_[i] != 0; i = (i + 1) & mask) {
    const std::size_t at = slots_[i] - 1;
    if (targets_[at].key == key) return at;
  }
  return kNone;
}

void TargetTable::rehash(std::size_t slots) {
  // A power of two, so that masking with n - 1 can reach every slot.
  std::size_t n = 16;
  while (n < slots) n *= 2;
  slots_.assign(n, 0);
  const std::size_t mask = n - 1;
  for (std::size_t at = 0; at < targets_.size(); ++at) {
    std::size_t i = targets_[at].key.hash() & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>(at + 1);
  }
}

}  // namespace echoround::internal
