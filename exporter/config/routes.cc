// The route prefix and the external URL: checked once at start, as a path that cannot
// step out of the prefix or carry anything but plain characters into the pages' links.
#include "exporter/config/routes.h"

#include <cctype>

namespace echoround::exporter {
namespace {

bool plainPathChar(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (std::isalnum(b) != 0) return true;
  for (const char k : std::string_view("-._~!$&'()*+,;=:@"))
    if (c == k) return true;
  return false;
}

// A host name, an IPv4 address or a bracketed IPv6 address, with an optional port.
bool plainAuthority(std::string_view a) {
  if (a.empty()) return false;
  std::string_view host = a;
  std::string_view port;
  if (a[0] == '[') {
    const std::size_t close = a.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (const char c : a.substr(1, close - 1))
      if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.') return false;
    const std::string_view after = a.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
    if (!after.empty()) port = after.substr(1);
    if (!after.empty() && port.empty()) return false;
  } else {
    const std::size_t colon = a.find(':');
    if (colon != std::string_view::npos) {
      host = a.substr(0, colon);
      port = a.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    for (const char c : host)
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '.' && c != '_') return false;
  }
  if (port.size() > 5) return false;
  unsigned n = 0;
  for (const char c : port) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n <= 65535;
}

}  // namespace

bool parseRoutePrefix(std::string_view text, std::string* prefix, std::string* why) {
  if (text.empty() || text[0] != '/') {
    *why = "it does not start with /";
    return false;
  }
  std::string_view rest = text;
  if (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);  // "/echo/" is "/echo"
  if (rest == "/") {
    prefix->clear();
    return true;
  }
  std::size_t at = 1;
  while (at <= rest.size()) {
    std::size_t end = rest.find('/', at);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view segment = rest.substr(at, end - at);
    if (segment.empty()) {
      *why = "it has an empty segment (//)";
      return false;
    }
    if (segment == "." || segment == "..") {
      *why = "it has a segment \"" + std::string(segment) + "\"";
      return false;
    }
    for (const char c : segment) {
      if (!plainPathChar(c)) {
        *why = "it has a character that a path must escape";
        return false;
      }
    }
    at = end + 1;
  }
  *prefix = std::string(rest);
  return true;
}

bool parseExternalURL(std::string_view text, std::string* url, std::string* path, std::string* why) {
  std::string scheme;
  for (const char c : text.substr(0, text.find(':')))
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if ((scheme != "http" && scheme != "https") || text.substr(scheme.size(), 3) != "://") {
    *why = "it does not start with http:// or https://";
    return false;
  }
  const std::string_view rest = text.substr(scheme.size() + 3);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (authority.find('@') != std::string_view::npos) {
    *why = "it has a user name or password";
    return false;
  }
  if (rest.find_first_of("?#") != std::string_view::npos) {
    *why = "it has a query or fragment";
    return false;
  }
  if (!plainAuthority(authority)) {
    *why = "its host or port is malformed";
    return false;
  }
  std::string p;
  if (slash != std::string_view::npos && !parseRoutePrefix(rest.substr(slash), &p, why)) {
    *why = "its path: " + *why;
    return false;
  }
  *url = scheme + "://" + std::string(authority) + p;
  *path = std::move(p);
  return true;
}

}  // namespace echoround::exporter
