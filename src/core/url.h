// URLs with an authority, read strictly enough that no other reader of the same text finds
// another host in it; their origins; the same-origin test and the test for a page of an origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

// "scheme://[userinfo@]host[:port]target" as written: views into the text that was read.
struct Url {
  std::string_view scheme;
  std::string_view userinfo;  // without its "@"; empty when there is none
  std::string_view host;      // a name, or an IPv6 address in brackets
  std::string_view port;      // its digits; empty when the URL names none (or ":" alone)
  std::string_view target;    // path, query and fragment: the rest, from the first "/", "?" or "#"
};

// Reads a URL that has an authority. The scheme is a letter followed by letters, digits, "+", "-"
// or "."; "://" follows it; the authority runs up to the first "/", "?" or "#" and holds at most
// one "@", user information of RFC 3986 (valid %XX escapes only), a host that is a name of
// RFC 3986 without escapes or an IPv6 address in brackets, and an optional port of digits up to
// 65535. Anything else in the authority makes the text no URL: a backslash, white space or
// another control character, a byte beyond ASCII, a second "@", a "%" in the host. Others read
// such texts differently (a backslash ends the authority for browsers, white space ends a URL in
// a log or a command line, a second "@" is split at the first or the last, an escape in the host
// is decoded into other characters), so no host is given for them at all. The target may hold
// anything: no reader looks for the host there.
std::optional<Url> readUrl(std::string_view text);

// The URL's origin as text: the scheme in lower case, "://", the host and any port as written; no
// user information.
std::string originText(const Url& url);

// An origin to compare: scheme and host in lower case, the port as a number.
struct Origin {
  std::string scheme;
  std::string host;
  int port = -1;  // -1 when the URL names none: an explicit default port is another origin
  bool operator==(const Origin&) const = default;
};

// The origin of a URL, when it reads as one.
std::optional<Origin> originOf(std::string_view url);

// True when the URL reads and has that origin (none: no URL has it).
bool sameOrigin(std::string_view url, const std::optional<Origin>& origin);

// True when the URL reads, its text up to its target is `origin` byte for byte and its target is
// a path: a page written the way the origin's own pages are. `origin` must be an origin text as
// originText gives it; anything else has no pages.
bool isPageOf(std::string_view url, std::string_view origin);

}  // namespace core
