// The strict URL reader: RFC 3986's authority, each part held to the characters it may have.
#include "core/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "core/text.h"

namespace core {
namespace {

bool isSchemeChar(char c) { return isAsciiAlnum(c) || c == '+' || c == '-' || c == '.'; }

// RFC 3986's unreserved characters and sub-delimiters: what a host name may hold.
bool isNameChar(char c) {
  return isAsciiAlnum(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !isAsciiLetter(s.front())) return false;
  for (char c : s)
    if (!isSchemeChar(c)) return false;
  return true;
}

bool validUserinfo(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (isNameChar(s[i]) || s[i] == ':') continue;
    if (s[i] != '%' || i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool validName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isNameChar(c)) return false;
  return true;
}

// "[...]" holding an IPv6 address in any of its written forms, without a zone.
bool validIPv6(std::string_view s) {
  if (s.size() < 4 || s.size() > INET6_ADDRSTRLEN + 1 || s.front() != '[' || s.back() != ']') return false;
  const std::string_view inside = s.substr(1, s.size() - 2);
  // Checked before inet_pton, which would stop at a NUL.
  for (char c : inside)
    if (!isHexDigit(c) && c != ':' && c != '.') return false;
  char text[INET6_ADDRSTRLEN + 1] = {};
  inside.copy(text, sizeof text - 1);
  in6_addr address;
  return inet_pton(AF_INET6, text, &address) == 1;
}

// The number of a port written as digits up to 65535, any number of leading zeros included; -1
// for none (empty); nothing when it is no port.
std::optional<int> portNumber(std::string_view digits) {
  if (digits.empty()) return -1;
  int value = 0;
  for (char c : digits) {
    if (!isAsciiDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 65535) return std::nullopt;
  }
  return value;
}

// Splits "host[:port]" and checks both.
bool readHostAndPort(std::string_view s, Url& url) {
  size_t hostEnd = std::min(s.find(':'), s.size());
  if (s.starts_with('[')) hostEnd = std::min(s.find(']'), s.size() - 1) + 1;
  url.host = s.substr(0, hostEnd);
  if (!(url.host.starts_with('[') ? validIPv6(url.host) : validName(url.host))) return false;
  if (hostEnd == s.size()) return true;
  if (s[hostEnd] != ':') return false;
  url.port = s.substr(hostEnd + 1);
  return portNumber(url.port).has_value();
}

}  // namespace

std::optional<Url> readUrl(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.compare(colon, 3, "://") != 0) return std::nullopt;
  Url url;
  url.scheme = text.substr(0, colon);
  if (!validScheme(url.scheme)) return std::nullopt;
  const size_t start = colon + 3;
  const size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const std::string_view authority = text.substr(start, end - start);
  url.target = text.substr(end);
  // Every part admits only its own characters, so a backslash, white space, a control character,
  // a byte beyond ASCII, a second "@" or a "%" in the host leave some part that does not read.
  const size_t at = authority.find('@');
  std::string_view hostAndPort = authority;
  if (at != std::string_view::npos) {
    url.userinfo = authority.substr(0, at);
    if (!validUserinfo(url.userinfo)) return std::nullopt;
    hostAndPort = authority.substr(at + 1);
  }
  if (!readHostAndPort(hostAndPort, url)) return std::nullopt;
  return url;
}

std::string originText(const Url& url) {
  std::string out = asciiLower(url.scheme);
  out.append("://").append(url.host);
  if (!url.port.empty()) out.append(":").append(url.port);
  return out;
}

std::optional<Origin> originOf(std::string_view url) {
  const std::optional<Url> u = readUrl(url);
  if (!u) return std::nullopt;
  return Origin{asciiLower(u->scheme), asciiLower(u->host), *portNumber(u->port)};
}

bool sameOrigin(std::string_view url, const std::optional<Origin>& origin) {
  if (!origin) return false;
  const std::optional<Origin> o = originOf(url);
  return o && *o == *origin;
}

bool isPageOf(std::string_view url, std::string_view origin) {
  const std::optional<Url> o = readUrl(origin);
  if (!o || originText(*o) != origin) return false;
  const std::optional<Url> u = readUrl(url);
  return u && u->target.starts_with('/') && url.substr(0, url.size() - u->target.size()) == origin;
}

}  // namespace core
