// Readers of IP literals, the hosts file and the "hosts:" line of nsswitch.conf.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/lookup_internal.h"

namespace echoround::frontend {
namespace {

// Plain ASCII bounds, so the locale plays no part and a byte above 0x7F is no digit even where
// char is signed.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Value 0-15 of a hex digit in either case, or -1 for any other character; parseIPv6 ends a group
// at the first negative result.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds ASCII letters only; the bytes of non-ASCII characters pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The carriage return counts as a blank, so a line ending in CR LF does not leave a "\r" stuck to
// its last word. The line feed is absent because forEachLine has already cut it off.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Splits |line| at blanks into its non-empty words.
std::vector<std::string_view> words(std::string_view line) {
  // The words are views into |line|, so they are valid only as long as the text behind it.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    // Trailing blanks bring the scan to the end with i == start, and no empty word is added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Calls |fn| with each line of |content|, its comment ("#" to the end) removed.
template <typename Fn>
void forEachLine(std::string_view content, Fn fn) {
  while (!content.empty()) {
    size_t end = content.find('\n');
    // Without a line feed |end| is npos and substr takes all that is left, so an unterminated last
    // line is still passed on. Content that ends in a line feed gives no extra empty line.
    std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    line = line.substr(0, line.find('#'));
    fn(line);
  }
}

// A host name for comparison: lower case, one trailing dot removed.
std::string nameKey(std::string_view name) {
  // Only one dot goes: "host.." keeps a dot and so differs from "host", while "." becomes the
  // empty key.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) c = lower(c);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Reads the four numbers of a dotted IPv4 address into |out|.
bool readIPv4(std::string_view text, std::uint8_t out[4]) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    if (i >= text.size() || !isDigit(text[i])) return false;
    unsigned value = 0;
    while (i < text.size() && isDigit(text[i])) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      // Checking after each digit keeps |value| at 2559 or less (255 * 10 + 9), so a long run of
      // digits cannot overflow it.
      if (value > 255) return false;
      ++i;
    }
    out[part] = static_cast<std::uint8_t>(value);
  }
  return i == text.size();
}

}  // namespace

std::optional<IPAddress> parseIPv4(std::string_view text) {
  std::uint8_t b[4];
  if (!readIPv4(text, b)) return std::nullopt;
  return IPAddress{{b[0], b[1], b[2], b[3]}, ""};
}

std::optional<IPAddress> parseIPv6(std::string_view text) {
  std::string zone;
  // The zone is cut off before the address is read, so dots and colons inside it never reach the
  // group parser.
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    zone = std::string(text.substr(pct + 1));
    if (zone.empty()) return std::nullopt;
    text = text.substr(0, pct);
  }
  std::vector<std::uint8_t> ip(16, 0);
  size_t n = 0;          // bytes filled so far
  int gap = -1;          // byte index where "::" stands, or -1
  size_t i = 0;
  // A leading "::" is taken here because the loop expects every group to start with a digit. For
  // "::" alone the loop does not run and all 16 bytes stay zero.
  if (text.substr(0, 2) == "::") {
    gap = 0;
    i = 2;
  } else if (!text.empty() && text[0] == ':') {
    return std::nullopt;
  }
  while (i < text.size()) {
    // A group of 1-4 hex digits, or a dotted IPv4 part that ends the address.
    size_t start = i;
    unsigned value = 0;
    // Reads up to five digits, one more than a group may have, so that a too long group shows up
    // as digits > 4 below.
    while (i < text.size() && i - start < 5 && hexValue(text[i]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hexValue(text[i]));
      ++i;
    }
    // The digits just read as hex were the first decimal number, so the dotted part is read again
    // from |start|. It must run to the end of the text, and its 4 bytes need n <= 12 to fit.
    if (i < text.size() && text[i] == '.') {
      if (n > 12) return std::nullopt;
      std::uint8_t v4[4];
      if (!readIPv4(text.substr(start), v4)) return std::nullopt;
      for (std::uint8_t b : v4) ip[n++] = b;
      i = text.size();
      break;
    }
    size_t digits = i - start;
    // An empty group covers a third colon as in ":::"; the check on |n| keeps the two writes below
    // inside the 16 bytes.
    if (digits == 0 || digits > 4 || n >= 16) return std::nullopt;
    ip[n++] = static_cast<std::uint8_t>(value >> 8);
    ip[n++] = static_cast<std::uint8_t>(value & 0xFF);
    if (i == text.size()) break;
    if (text[i] != ':') return std::nullopt;
    ++i;
    if (i < text.size() && text[i] == ':') {
      // With two gaps the number of zero groups in each would be undetermined.
      if (gap >= 0) return std::nullopt;
      gap = static_cast<int>(n);
      ++i;
    } else if (i == text.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  if (gap < 0) {
    if (n != 16) return std::nullopt;
  } else {
    // "::" stands for at least one zero group.
    if (n > 14) return std::nullopt;
    // Moves the bytes after the gap to the end of the address. For "fe80::1", n is 4 and gap is 2,
    // so tail is 2 and bytes 2-3 go to 14-15. Going from the last byte backwards keeps an
    // overlapping move from overwriting bytes not yet copied.
    size_t tail = n - static_cast<size_t>(gap);
    for (size_t k = 0; k < tail; ++k) {
      ip[15 - k] = ip[n - 1 - k];
      ip[n - 1 - k] = 0;
    }
    // Clear what the move left between the gap and the tail.
    for (size_t k = static_cast<size_t>(gap); k < 16 - tail; ++k) ip[k] = 0;
  }
  return IPAddress{std::move(ip), std::move(zone)};
}

std::optional<IPAddress> parseIPLiteral(std::string_view text) {
  size_t mark = text.find_first_of(".:");
  if (mark == std::string_view::npos) return std::nullopt;
  return text[mark] == '.' ? parseIPv4(text) : parseIPv6(text);
}

std::vector<IPAddress> hostsFileAddrs(std::string_view content, std::string_view name) {
  std::vector<IPAddress> out;
  const std::string key = nameKey(name);
  // Stops "" and "." here; otherwise a lone "." among a line's names would have the same empty key
  // and match.
  if (key.empty()) return out;
  forEachLine(content, [&](std::string_view line) {
    std::vector<std::string_view> w = words(line);
    if (w.size() < 2) return;
    for (size_t i = 1; i < w.size(); ++i) {
      if (nameKey(w[i]) != key) continue;
      if (std::optional<IPAddress> addr = parseIPLiteral(w[0])) out.push_back(*addr);
      // Leaves the line at its first match, so a name repeated on one line adds the address once.
      // Separate lines may still add duplicates.
      return;
    }
  });
  return out;
}

std::vector<HostsSource> hostsSources(std::string_view content) {
  std::vector<HostsSource> sources;
  bool seen = false;
  forEachLine(content, [&](std::string_view line) {
    if (seen) return;  // the first "hosts:" line counts
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::vector<std::string_view> db = words(line.substr(0, colon));
    // The database name must be the only word before the colon and is compared with regard to
    // case; blanks around it do not matter.
    if (db.size() != 1 || db[0] != "hosts") return;
    // Set before the sources are read, so a "hosts:" line that names none still ends the search
    // and leads to the default below.
    seen = true;
    std::string_view rest = line.substr(colon + 1);
    // Items are service names and bracketed action lists; a list may hold blanks.
    size_t i = 0;
    while (i < rest.size()) {
      if (isBlank(rest[i])) {
        ++i;
        continue;
      }
      if (rest[i] == '[') {
        size_t close = rest.find(']', i);
        // A list without its "]" runs to the end of the line.
        std::string_view list = rest.substr(i + 1, close == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : close - i - 1);
        i = close == std::string_view::npos ? rest.size() : close + 1;
        if (sources.empty()) continue;  // actions before any service have nothing to act on
        for (std::string_view item : words(list)) {
          size_t eq = item.find('=');
          if (eq == std::string_view::npos) continue;
          std::string_view status = item.substr(0, eq);
          std::string_view action = item.substr(eq + 1);
          bool negate = !status.empty() && status[0] == '!';
          if (negate) status.remove_prefix(1);
          // The numbers are the values of SourceStatus in order, because stopsOn indexes returnOn
          // with the enum; change both together.
          int which = -1;
          if (equalsIgnoreCase(status, "success")) which = 0;
          if (equalsIgnoreCase(status, "notfound")) which = 1;
          if (equalsIgnoreCase(status, "unavail")) which = 2;
          if (equalsIgnoreCase(status, "tryagain")) which = 3;
          bool stop = equalsIgnoreCase(action, "return");
          bool cont = equalsIgnoreCase(action, "continue");
          // "merge" would join the results of sources, which this lookup never does.
          if (which < 0 || (!stop && !cont)) continue;
          // A plain status sets its own entry, a negated one the three others: "[!UNAVAIL=return]"
          // sets entries 0, 1 and 3 and leaves 2 alone. Items apply from left to right, so a later
          // one overrides an earlier one.
          for (int s = 0; s < 4; ++s)
            if ((s == which) != negate) sources.back().returnOn[s] = stop;
        }
        continue;
      }
      // A name also ends at "[", so "dns[NOTFOUND=return]" needs no blank between the service and
      // its actions.
      size_t start = i;
      while (i < rest.size() && !isBlank(rest[i]) && rest[i] != '[') ++i;
      HostsSource src;
      src.name = nameKey(rest.substr(start, i - start));
      sources.push_back(std::move(src));
    }
  });
  if (sources.empty()) {
    sources.push_back(HostsSource{"files"});
    sources.push_back(HostsSource{"dns"});
  }
  return sources;
}

std::vector<std::string> searchNames(std::string_view name,
                                     const std::vector<std::string>& search, int ndots,
                                     bool tldQuery) {
  std::vector<std::string> out;
  if (!name.empty() && name.back() == '.') {
    out.emplace_back(name.substr(0, name.size() - 1));
    return out;
  }
  int dots = 0;
  for (char c : name) dots += c == '.' ? 1 : 0;
  const bool bareAllowed = dots > 0 || tldQuery;
  if (dots >= ndots && bareAllowed) out.emplace_back(name);
  for (const std::string& domain : search) {
    std::string_view d = domain;
    while (!d.empty() && d.back() == '.') d.remove_suffix(1);
    // The root domain "." is empty by now; joining it would only give the name with a trailing
    // dot.
    if (d.empty()) continue;
    out.push_back(std::string(name) + "." + std::string(d));
  }
  if (dots < ndots && bareAllowed) out.emplace_back(name);
  return out;
}

}  // namespace echoround::frontend
