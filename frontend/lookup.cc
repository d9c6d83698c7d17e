// The two host lookups: IP literals, then the hosts file and DNS in the order of the
// "hosts:" line of /etc/nsswitch.conf.
#include "frontend/lookup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "echoround/address.h"
#include "frontend/lookup_internal.h"

namespace echoround::frontend {
namespace {

constexpr const char kHostsPath[] = "/etc/hosts";
constexpr const char kNsswitchPath[] = "/etc/nsswitch.conf";
constexpr const char kNoSuchHost[] = "no such host";

// "lookup <host> on <server>: <reason>", or without the server part when |server| is
// empty.
Error lookupError(std::string_view host, std::string_view server, std::string_view reason) {
  std::string text = "lookup ";
  text += host;
  if (!server.empty()) {
    text += " on ";
    text += server;
  }
  text += ": ";
  text += reason;
  return Error(std::move(text));
}

// Resolves a name (no IP literal) through the sources of the "hosts:" line. The first
// source that yields any address supplies the whole result; the others are not asked.
Error resolveName(std::string_view host, std::vector<IPAddress>* out) {
  // Only the "hosts:" line counts; a file that cannot be read is taken as missing.
  std::string nsswitch;
  if (!forEachFileLine(kNsswitchPath, kMaxFileLine, [&](std::string_view line) {
        nsswitch.append(line);
        nsswitch.push_back('\n');
      }))
    nsswitch.clear();
  // Only the DNS source has more to say than "no such host" when nothing is found.
  Error dnsErr;
  for (const HostsSource& src : hostsSources(nsswitch)) {
    // Sources this lookup does not implement count as unavailable, as with a name-service
    // module that is not installed: the lookup goes on to the next source.
    SourceStatus status = SourceStatus::kUnavail;
    if (src.name == "files") {
      // Line by line: the file may be large, and only the lines of |host| are kept.
      out->clear();
      const bool readable = forEachFileLine(kHostsPath, kMaxFileLine, [&](std::string_view line) {
        for (IPAddress& a : hostsFileAddrs(line, host)) out->push_back(std::move(a));
      });
      status = !readable ? SourceStatus::kUnavail
                         : out->empty() ? SourceStatus::kNotFound : SourceStatus::kSuccess;
    } else if (src.name == "dns") {
      DNSResult r = queryDNS(host);
      if (!r.addrs.empty()) {
        std::vector<Destination> dests = findSources(r.addrs);
        sortDestinations(&dests);
        out->clear();
        for (Destination& d : dests) out->push_back(std::move(d.addr));
        status = SourceStatus::kSuccess;
      } else {
        dnsErr = lookupError(host, r.serverTookPart ? r.server : "", r.reason);
        status = r.status;
      }
    }
    if (status == SourceStatus::kSuccess) return Error();
    if (src.stopsOn(status)) break;
  }
  out->clear();
  return dnsErr ? dnsErr : lookupError(host, "", kNoSuchHost);
}

}  // namespace

bool forEachFileLine(const char* path, std::size_t maxLine,
                     const std::function<void(std::string_view)>& fn) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string line;
  char buf[4096];
  bool ok = true;
  for (bool more = true; more;) {
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      if (ok && !line.empty()) fn(line);
      break;
    }
    std::string_view chunk(buf, static_cast<std::size_t>(got));
    while (more && !chunk.empty()) {
      const std::size_t end = chunk.find('\n');
      const std::string_view part = chunk.substr(0, end);
      if (line.size() + part.size() > maxLine) {
        ok = more = false;
      } else if (end == std::string_view::npos) {
        line.append(part);
        chunk = {};
      } else {
        line.append(part);
        fn(line);
        line.clear();
        chunk.remove_prefix(end + 1);
      }
    }
  }
  close(fd);
  return ok;
}

Error lookupHost(std::string_view host, std::vector<std::string>* addrs) {
  addrs->clear();
  if (host.empty()) return lookupError(host, "", kNoSuchHost);
  if (parseIPLiteral(host)) {
    addrs->emplace_back(host);
    return Error();
  }
  std::vector<IPAddress> found;
  if (Error err = resolveName(host, &found)) return err;
  for (const IPAddress& a : found) addrs->push_back(a.String());
  return Error();
}

Error resolveIPAddr(std::string_view host, IPAddress* target) {
  if (host.empty()) return lookupError(host, "", kNoSuchHost);
  std::vector<IPAddress> found;
  if (std::optional<IPAddress> literal = parseIPLiteral(host)) {
    found.push_back(std::move(*literal));
  } else if (Error err = resolveName(host, &found)) {
    return err;
  }
  // The unspecified IPv6 address alone also stands for the unspecified IPv4 address.
  const std::vector<std::uint8_t> kUnspecified6(16, 0);
  if (found.size() == 1 && found[0].ip == kUnspecified6)
    found.push_back(IPAddress{{0, 0, 0, 0}, ""});
  for (IPAddress& a : found) {
    if (isIPv4(a.ip)) {
      *target = std::move(a);
      return Error();
    }
  }
  return Error("address " + std::string(host) + ": no suitable address found");
}

}  // namespace echoround::frontend
