// The binding's targets: address texts and bytes read into the records a Pinger keeps, and
// the set of them in the order they were added, one per target. Pure C++: no Python here.
#ifndef ECHOROUND_PYTHON_TARGET_SET_H_
#define ECHOROUND_PYTHON_TARGET_SET_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "echoround/echoround.h"

namespace echoround::python {

// A target as the binding hands it to the Pinger: the address record, its place in the
// order of adding (so that a reply finds its slot in the results without a lookup), and
// the interface index of a scoped address (0 when it is not scoped or its zone names no
// interface). The Pinger keeps a pointer to it; OnRecvTarget gives that pointer back.
struct Target : IPAddress {
  std::uint32_t index = 0;
  std::uint32_t scope = 0;
};

// True for an IPv6 address whose meaning depends on the interface: link-local unicast
// (fe80::/10) and interface- or link-local multicast. Only such an address takes a zone.
bool isScoped(const std::uint8_t* ip16);

// The address record of an IP literal: dotted-quad IPv4, or IPv6 (also the IPv4-mapped
// form) with an optional "%zone". Nothing for any other text, names included.
std::optional<IPAddress> parseIPLiteral(std::string_view text);

// The record of 4 or 16 address bytes with |zone| ("" for none). Nothing for another
// length, a zone on IPv4, or a zone with a NUL byte.
std::optional<IPAddress> addressOfBytes(std::string_view bytes, std::string_view zone);

// The hosts of the network |base|/|prefix| (4 or 16 bytes of |base|, host bits zero), as
// Python's ipaddress hosts() gives them: for IPv4 without the network and the broadcast
// address, for IPv6 without the network (Subnet-Router anycast) address, and every
// address of a /31 and /32 (/127 and /128). Fails, with |why| set, beyond |limit| hosts.
bool networkHosts(const std::vector<std::uint8_t>& base, int prefix, std::uint64_t limit,
                  std::vector<IPAddress>* out, std::string* why);

// The targets of one Pinger in the order added, without two records of the same target:
// the IPv4-mapped and the 4-byte form are one, and a zone counts only on a scoped address,
// where an interface's name and its index are the same zone. Records never move once
// added, so the pointers handed to the Pinger stay valid as long as the set lives. Not
// thread-safe: the binding calls it with the Python lock held.
class TargetSet {
 public:
  TargetSet() = default;
  TargetSet(const TargetSet&) = delete;  // The Pinger holds pointers into it.
  TargetSet& operator=(const TargetSet&) = delete;

  // Adds |addr| unless the set has its target already; gives the target's index and, for
  // a new one, the record to hand to the Pinger (null when it was there already).
  // |owner| is the shared pointer that owns this set, which the record's pointer shares.
  std::shared_ptr<const IPAddress> Insert(IPAddress addr, const std::shared_ptr<TargetSet>& owner,
                                          std::uint32_t* index);

  std::size_t size() const { return targets_.size(); }
  bool hasIPv4() const { return has4_; }  // a target with a 4-byte form was added
  bool hasIPv6() const { return has6_; }  // a target without one was added
  const Target& operator[](std::size_t i) const { return targets_[i]; }

 private:
  std::size_t slotOf(const Target& t) const;  // the slot that holds |t| or the empty one for it
  void grow();

  std::deque<Target> targets_;
  bool has4_ = false;
  bool has6_ = false;
  // Open addressing over the targets: 0 for an empty slot, else index + 1. At most half full.
  std::vector<std::uint32_t> slots_;
};

}  // namespace echoround::python

#endif  // ECHOROUND_PYTHON_TARGET_SET_H_
