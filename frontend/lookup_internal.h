// The parts of the host lookup: pure readers of IP literals, the hosts file, the
// "hosts:" line of nsswitch.conf and DNS responses, the destination address order, and
// the thin functions that read the system's files, ask the DNS servers and find source
// addresses. The pure parts take text or bytes and do no I/O.
#ifndef ECHOROUND_FRONTEND_LOOKUP_INTERNAL_H_
#define ECHOROUND_FRONTEND_LOOKUP_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "echoround/echoround.h"

namespace echoround::frontend {

// ---- IP literals ----------------------------------------------------------------

// Four decimal numbers 0-255 joined by dots, each of one or more digits; leading zeros
// are allowed and never make a number octal. Gives the 4 address bytes.
std::optional<IPAddress> parseIPv4(std::string_view text);

// An IPv6 address in any text form of RFC 4291 (hex groups, one "::", a trailing dotted
// IPv4 part), optionally followed by "%" and a non-empty zone name. Gives 16 bytes.
std::optional<IPAddress> parseIPv6(std::string_view text);

// The host text as an IP literal: tried as IPv4 when a dot comes before any colon, as
// IPv6 when a colon comes first; a text with neither, or that does not parse as the kind
// tried, is no literal (it is a name).
std::optional<IPAddress> parseIPLiteral(std::string_view text);

// ---- Hosts file -----------------------------------------------------------------

// The addresses that hosts-file |content| gives for |name|, in the order of the lines.
// A line is an address and one or more names (canonical name and aliases); "#" starts a
// comment. Names match without regard to case and to one trailing dot. Lines whose
// address does not parse are skipped.
std::vector<IPAddress> hostsFileAddrs(std::string_view content, std::string_view name);

// ---- Name-service order -----------------------------------------------------------

// What a source's lookup came to, as name-service actions see it.
enum class SourceStatus { kSuccess, kNotFound, kUnavail, kTryAgain };

// One source of the "hosts:" line with the statuses on which the lookup stops after it.
// Without actions a lookup stops on success only.
struct HostsSource {
  std::string name;                        // "files", "dns", or another service name
  bool returnOn[4] = {true, false, false, false};  // indexed by SourceStatus

  bool stopsOn(SourceStatus s) const { return returnOn[static_cast<int>(s)]; }
};

// The sources of the "hosts:" line of nsswitch.conf |content|, with their
// "[STATUS=action]" items. A missing line, or one naming no source, gives files, dns.
std::vector<HostsSource> hostsSources(std::string_view content);

// ---- DNS responses -------------------------------------------------------------------

// The DNS header's response codes the lookup tells apart.
constexpr int kRcodeNoError = 0;
constexpr int kRcodeServFail = 2;
constexpr int kRcodeNXDomain = 3;

// A DNS response as the lookup reads it.
struct DNSAnswer {
  int rcode = kRcodeNoError;
  // The A and AAAA records of |qname| or of a name that a CNAME chain from |qname|
  // leads to, in the order of the answer section.
  std::vector<IPAddress> addrs;
};

// Reads response |msg| to a query for |qname| (without a trailing dot). Empty when the
// bytes are no well-formed DNS response.
std::optional<DNSAnswer> readDNSAnswer(const std::vector<std::uint8_t>& msg,
                                       std::string_view qname);

// The names to ask for, in order, for |name| with search list |search| and |ndots|: an
// absolute name (trailing dot) alone; a name with at least |ndots| dots first as it is
// and then with each search domain; any other name first with the search domains, then
// as it is. |tldQuery| false leaves out the bare name when it has no dot at all.
std::vector<std::string> searchNames(std::string_view name,
                                     const std::vector<std::string>& search, int ndots,
                                     bool tldQuery);

// ---- Destination address order ----------------------------------------------------------

// A destination with the source address that the system would use for it. No source
// means the destination is unreachable.
struct Destination {
  IPAddress addr;
  std::optional<IPAddress> source;
  int sourcePrefixLen = 0;  // prefix length of the source's network, in bits
};

// True when |a| is to be preferred to |b| under the destination address selection rules
// of RFC 6724 that a host can apply: usable destination, matching scope, matching label,
// higher precedence (default policy table), smaller scope, longest matching prefix.
bool preferDestination(const Destination& a, const Destination& b);

// Orders |dests| with preferDestination, keeping the order of equally ranked ones.
void sortDestinations(std::vector<Destination>* dests);

// ---- System parts ---------------------------------------------------------------------

// The outcome of asking DNS for one name.
struct DNSResult {
  std::vector<IPAddress> addrs;  // server order: the A answers, then the AAAA answers
  bool serverTookPart = false;   // a query was sent to a server
  std::string server;            // the first server as "host:port" ("[v6]:port")
  // Why there are no addresses: empty when some were found, else "no such host",
  // "server misbehaving", "i/o timeout" or another socket error's text.
  std::string reason;
  // kNotFound for a name or record that does not exist, kTryAgain for a failing or
  // silent server, kUnavail when no server could be reached or asked.
  SourceStatus status = SourceStatus::kSuccess;
};

// Asks the DNS servers of /etc/resolv.conf for the A and AAAA records of |name|, both
// queries at the same time, following the search list. Blocks for up to the resolver's
// time limit (timeout times attempts per server and name).
DNSResult queryDNS(std::string_view name);

// Fills in the source address that a connected UDP socket gets for each destination,
// with its network's prefix length. Sends nothing.
std::vector<Destination> findSources(const std::vector<IPAddress>& addrs);

// The longest line that the readers of the system's files take: far more than any real
// line (an address and its names, or a database and its sources).
constexpr std::size_t kMaxFileLine = 64 * 1024;

// Calls |fn| with each line of the file at |path|, in order, without its line feed (a
// last line without one counts too). Returns false when the file cannot be opened or
// read, or has a line longer than |maxLine| bytes; |fn| may have seen some lines then.
// A line that long is not skipped: the next line feed may never come (/dev/zero), and
// what the file says is unknown, so the file counts as unreadable as a whole.
bool forEachFileLine(const char* path, std::size_t maxLine,
                     const std::function<void(std::string_view)>& fn);

}  // namespace echoround::frontend

#endif  // ECHOROUND_FRONTEND_LOOKUP_INTERNAL_H_
