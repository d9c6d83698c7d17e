// Targets as they are configured: an IP literal, a CIDR prefix (expanded to every
// address in it) or a host name; and the shard a target belongs to.
#ifndef ECHOROUND_EXPORTER_CONFIG_TARGETS_H_
#define ECHOROUND_EXPORTER_CONFIG_TARGETS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <echoround/echoround.h>

namespace echoround::exporter {

// The largest prefix that is expanded: 2^20 addresses (an IPv4 /12, an IPv6 /108).
constexpr std::uint64_t kMaxPrefixAddresses = std::uint64_t{1} << 20;

enum class HostKind { kAddress, kPrefix, kName };

struct HostSpec {
  HostKind kind = HostKind::kName;
  std::string text;    // as configured; the "host" label
  IPAddress base;      // the address, or the first address of the prefix
  int prefixLen = 0;   // kPrefix only
  std::uint64_t count = 1;  // addresses of a prefix; 1 otherwise
  // Labels of this host alone (a host entry's of the configuration, or a file_sd
  // entry's), sorted by name; they are added to the group's and win over a group label
  // of the same name.
  std::vector<std::pair<std::string, std::string>> labels;
};

enum class AddressFamily { kIPv4, kIPv6 };

// An address literal of |family|: four decimal numbers (inet_pton's form) for IPv4; for
// IPv6 inet_pton's form, with "%zone" allowed, a zone being an interface name (see
// validInterfaceName) or index. Null for anything else, also for a text with a NUL byte
// (inet_pton would read only the part before it).
std::optional<IPAddress> parseAddressLiteral(std::string_view text, AddressFamily family);

// A name the kernel could give an interface, and one that a label can carry: 1 to
// IF_NAMESIZE-1 bytes of UTF-8, not "." or "..", without '/', ':' or blanks. Whether an interface has it shows only when it is used.
bool validInterfaceName(std::string_view name);

// True for a 4-byte record and for the IPv4-mapped form (::ffff:a.b.c.d), which the
// library pings over IPv4.
bool isIPv4(const IPAddress& addr);

// True for an IPv6 address whose scope is a link or an interface (fe80::/10, and
// interface- and link-local multicast): it names a host only together with a zone.
bool needsZone(const IPAddress& addr);

// Parses one configured target. An address literal (parseAddressLiteral; a link-local
// IPv6 address must carry its zone); a prefix is an IPv4 or IPv6 literal without a zone
// followed by "/LEN" (host bits are cleared; no link-local prefix); anything else must be
// a host name (letters, digits, '-', '_', labels of at most 63 bytes, at most 253 bytes,
// one trailing dot allowed). Null with |err| set when |text| is none of these.
// An IPv4-mapped address (::ffff:a.b.c.d) is its IPv4 address, and a prefix within
// ::ffff:0:0/96 the IPv4 prefix it maps (::ffff:192.0.2.0/120 is 192.0.2.0/24): |base|
// has 4 bytes, whatever checks or counts the host sees the IPv4 address; |text| stays
// as written.
std::optional<HostSpec> parseHost(std::string_view text, std::string* err);

// What two spellings of one host share: the address text for an address (IPv4 for the
// mapped form, IPv6 in its short form), "ADDRESS/LEN" for a prefix, nameIdentity() for a
// name.
std::string hostIdentity(const HostSpec& host);

// Whether the group leaves out the network and broadcast addresses (its first and last)
// of |prefix|: an IPv4 prefix of 4 addresses or more, unless the group asks for them.
bool leavesOutEnds(const HostSpec& prefix, bool includeNetworkBroadcast);

// The addresses the hosts of one group have taken so far, so that each address is one
// target of the group however its hosts spell it: the first host that has it keeps it
// (an address that a prefix before it holds, a prefix inside another), and the request
// and reply counts and the group's target count are those of the wire. Ranges are kept
// merged: a prefix costs an entry, not one per address. Names are not taken: their
// addresses change with each lookup.
class GroupAddresses {
 public:
  explicit GroupAddresses(bool includeNetworkBroadcast) : networkBroadcast_(includeNetworkBroadcast) {}

  // The runs [first, last] of member numbers of |host| (an address: member 0) that are
  // targets, that is not taken by an earlier host nor a network or broadcast address
  // left out, in increasing order; marks them taken. Empty for a name.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> Take(const HostSpec& host);

 private:
  __extension__ typedef unsigned __int128 Key;
  // Takes [lo, hi] and returns the runs of it, as offsets from |lo|, not taken before.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> take(Key lo, Key hi);
  static Key keyOf(const IPAddress& addr);

  const bool networkBroadcast_;
  std::map<Key, Key> taken_;      // disjoint ranges: first -> last, inclusive
  std::set<std::string> zoned_;   // addresses with a zone, by text
};

// Address number |i| (0 <= i < count) of a prefix.
IPAddress prefixMember(const HostSpec& prefix, std::uint64_t i);

// The text that decides a target's shard: the address text for literals and prefix
// members, the lowercased name without a trailing dot for names.
std::string nameIdentity(std::string_view name);

// --shard K/N: keep the targets whose identity falls into shard K of N (1 <= K <= N).
struct Shard {
  std::uint32_t k = 1;
  std::uint32_t n = 1;
};

// Parses "K/N"; null with |err| set when malformed or out of range.
std::optional<Shard> parseShard(std::string_view text, std::string* err);

// 64-bit FNV-1a of |bytes|.
std::uint64_t fnv1a64(std::string_view bytes);

// Jump consistent hash (Lamping and Veach): the bucket 0 <= b < buckets of |key|.
std::uint32_t jumpHash(std::uint64_t key, std::uint32_t buckets);

// The shard (1..n) of |identity|: jumpHash(fnv1a64(identity), n) + 1.
std::uint32_t shardOf(std::string_view identity, std::uint32_t n);

inline bool inShard(std::string_view identity, const Shard& s) {
  return s.n <= 1 || shardOf(identity, s.n) == s.k;
}

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_CONFIG_TARGETS_H_
