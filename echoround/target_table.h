// A Pinger's target set: its targets keyed by AddrKey in a flat open-addressing table.
// AddIPAddr changes it under the Pinger's mu; a cycle holds it through a shared reference
// (its CycleConfig) and only reads it, so AddIPAddr copies it first while a cycle still
// holds it.
#ifndef ECHOROUND_TARGET_TABLE_H_
#define ECHOROUND_TARGET_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "echoround/address.h"
#include "echoround/echoround.h"

namespace echoround::internal {

class TargetTable {
 public:
  static constexpr std::size_t kNone = SIZE_MAX;
  struct Target {
    AddrKey key;
    std::shared_ptr<const IPAddress> addr;  // the record as it was added
  };

  // Adds the target, or replaces the record of the one with the same key.
  void Put(const AddrKey& key, std::shared_ptr<const IPAddress> addr);
  // The index of the target with |key|, or kNone.
  std::size_t Find(const AddrKey& key) const;
  const std::vector<Target>& targets() const { return targets_; }
  std::size_t size() const { return targets_.size(); }

 private:
  void rehash(std::size_t slots);
  std::vector<Target> targets_;
  std::vector<std::uint32_t> slots_;  // index + 1 into targets_; 0 for an empty slot
};

}  // namespace echoround::internal

#endif  // ECHOROUND_TARGET_TABLE_H_
