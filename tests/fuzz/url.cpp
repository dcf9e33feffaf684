// The strict URL reader: whatever it reads holds none of the characters it refuses, its origin text
// reads again as the same origin, that origin has its pages, and libcurl's own reader, which the
// HTTP client hands the URL to, finds the same host and port in it or refuses it.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "core/text.h"
#include "core/url.h"
#include "fuzz_check.h"

namespace {

// The characters no authority that reads may hold, whatever part of it they would be in.
void checkAuthority(std::string_view in, const core::Url& u) {
  const std::string_view authority = in.substr(u.scheme.size() + 3, in.size() - u.scheme.size() - 3 - u.target.size());
  for (unsigned char c : authority)
    fuzz::check(c > ' ' && c < 0x7F && c != '\\', "no backslash, white space, control or non-ASCII byte", in,
                authority);
  fuzz::check(authority.find('@') == authority.rfind('@'), "at most one \"@\"", in, authority);
  fuzz::check(u.host.find('%') == std::string_view::npos, "no \"%\" in the host", in, u.host);
}

void checkOrigin(std::string_view in, const core::Url& u) {
  const std::string origin = core::originText(u);
  const std::optional<core::Url> again = core::readUrl(origin);
  fuzz::check(again.has_value(), "the origin text reads", in, origin);
  fuzz::check(core::originText(*again) == origin, "the origin text reads as itself", in, core::originText(*again),
              origin);
  fuzz::check(again->userinfo.empty() && again->target.empty(), "the origin text has no user or target", in, origin);
  fuzz::check(core::originOf(in) == core::originOf(origin), "the same origin as its origin text", in, origin);
  fuzz::check(core::sameOrigin(in, core::originOf(origin)), "of its own origin", in, origin);
  fuzz::check(core::isPageOf(origin + "/", origin), "the origin has pages", in, origin);
  const bool page = u.target.starts_with('/') && in.substr(0, in.size() - u.target.size()) == origin;
  fuzz::check(core::isPageOf(in, origin) == page, "a page exactly when written as its origin and a path", in, origin);
}

// Two hosts are the same when they are the same name in any letter case or the same address
// (libcurl writes IPv4 and IPv6 addresses in their normal form).
bool sameHost(std::string_view ours, const std::string& theirs) {
  if (core::asciiLower(ours) == core::asciiLower(theirs)) return true;
  in_addr a4{}, b4{};
  if (inet_aton(std::string(ours).c_str(), &a4) && inet_aton(theirs.c_str(), &b4)) return a4.s_addr == b4.s_addr;
  if (!ours.starts_with('[') || !theirs.starts_with('[')) return false;
  in6_addr a6{}, b6{};
  const std::string a(ours.substr(1, ours.size() - 2)), b = theirs.substr(1, theirs.size() - 2);
  return inet_pton(AF_INET6, a.c_str(), &a6) == 1 && inet_pton(AF_INET6, b.c_str(), &b6) == 1 &&
         std::memcmp(&a6, &b6, sizeof a6) == 0;
}

std::string curlPart(CURLU* h, CURLUPart part, bool& present) {
  char* text = nullptr;
  present = curl_url_get(h, part, &text, 0) == CURLUE_OK;
  std::string out = present ? text : "";
  curl_free(text);
  return out;
}

void checkCurl(std::string_view in, const core::Url& u) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  // libcurl reads a C string: the target may hold a NUL, the authority never does.
  if (curl_url_set(h.get(), CURLUPART_URL, std::string(in).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return;
  bool hasHost = false, hasPort = false;
  const std::string host = curlPart(h.get(), CURLUPART_HOST, hasHost);
  const std::string port = curlPart(h.get(), CURLUPART_PORT, hasPort);
  fuzz::check(hasHost && sameHost(u.host, host), "libcurl finds the same host", in, host, u.host);
  const int ours = u.port.empty() ? -1 : std::stoi(std::string(u.port));
  const int theirs = hasPort ? std::stoi(port) : -1;
  fuzz::check(ours == theirs, "libcurl finds the same port", in, port, u.port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::asText(data, size);
  const std::optional<core::Url> u = core::readUrl(in);
  if (!u) {
    fuzz::check(!core::originOf(in), "no origin for what does not read", in);
    fuzz::check(!core::isPageOf(std::string(in) + "/", in), "no pages for what does not read", in);
    return 0;
  }
  checkAuthority(in, *u);
  checkOrigin(in, *u);
  checkCurl(in, *u);
  return 0;
}
