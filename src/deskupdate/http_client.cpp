// The libcurl client: one easy handle per request, so that checks on several tasks never share one.
#include "deskupdate/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "core/text.h"
#include "core/url.h"

namespace deskupdate {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one request, shared with curl's callbacks.
struct Exchange {
  const std::function<bool(const Response&)>* onResponse = nullptr;
  const std::function<bool(std::string_view)>* onBody = nullptr;
  Response current;  // the response whose headers are being read
  bool sawLocation = false;
  bool arrived = false;  // the final response's headers are complete
  bool stopped = false;  // the caller chose to read no further
  bool notLoopback = false;
};

bool isLoopback(const char* ip) {
  std::string_view s(ip ? ip : "");
  return s.starts_with("127.") || s == "::1" || s.starts_with("::ffff:127.");
}

// Reads the status line, notes a Location header and, at the blank line that ends the headers of
// a response that is not a redirect to follow, hands the response to the caller.
size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto& x = *static_cast<Exchange*>(p);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found", or "HTTP/2 404 " with no reason at all.
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    const size_t sp = std::min(rest.find(' '), rest.size());
    std::string_view code = rest.substr(0, sp), reason = rest.substr(sp);
    while (reason.starts_with(' ')) reason.remove_prefix(1);
    long c = 0;
    for (char ch : code) c = core::isAsciiDigit(ch) ? c * 10 + (ch - '0') : c;
    x.current = Response{c, statusText(c, reason)};
    x.sawLocation = false;
    return len;
  }
  if (line.size() >= 9 && core::equalFold(line.substr(0, 9), "location:")) {
    x.sawLocation = true;
    return len;
  }
  if (line.empty()) {
    const long c = x.current.code;
    const bool interim = c >= 100 && c < 200;
    // libcurl follows every 3xx response that names a Location.
    const bool redirect = c >= 300 && c < 400 && x.sawLocation;
    if (interim || redirect) return len;
    x.arrived = true;
    if (!(*x.onResponse)(x.current)) {
      x.stopped = true;
      return 0;  // aborts the transfer: the body is not read
    }
  }
  return len;
}

size_t onData(char* data, size_t size, size_t n, void* p) {
  auto& x = *static_cast<Exchange*>(p);
  const size_t len = size * n;
  if (!(*x.onBody)(std::string_view(data, len))) {
    x.stopped = true;
    return 0;
  }
  return len;
}

// Plain http may only reach this machine, on every hop of the request.
int onConnected(void* p, char* primaryIP, char*, int, int) {
  auto& x = *static_cast<Exchange*>(p);
  if (isLoopback(primaryIP)) return CURL_PREREQFUNC_OK;
  x.notLoopback = true;
  return CURL_PREREQFUNC_ABORT;
}

core::Error curlError(const std::string& url, CURLcode rc, const char* detail) {
  std::string text = detail && *detail ? detail : curl_easy_strerror(rc);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return core::Error("GET " + core::quote(url) + ": " + text);
}

// Unreserved and reserved characters of a URL, which go into a request as they are.
bool keptAsIs(char c) {
  if (core::isAsciiAlnum(c)) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The URL with its target escaped; scheme and authority are the caller's own.
std::string requestURL(std::string_view url, const core::Url& read) {
  return std::string(url.substr(0, url.size() - read.target.size())) + escapeTarget(read.target);
}

}  // namespace

Client::Client(std::chrono::seconds timeout, std::string caFile, ProxyFor proxyFor)
    : timeout_(timeout), caFile_(std::move(caFile)), proxyFor_(std::move(proxyFor)) {
  globalInit();
}

Outcome Client::get(const std::string& url, const std::function<bool(const Response&)>& onResponse,
                    const std::function<bool(std::string_view)>& onBody) const {
  // Only what the strict reader reads goes to libcurl, whose own reader then finds the same host.
  const std::optional<core::Url> read = core::readUrl(url);
  if (!read) return {std::nullopt, core::Error("GET " + core::quote(url) + ": URL no válida")};
  const std::string scheme = core::asciiLower(read->scheme);
  if (scheme != "https" && scheme != "http")
    return {std::nullopt, core::Error("GET " + core::quote(url) + ": protocolo no admitido")};
  // Asked for every request, as the web view asks for each of its own: the answer may change
  // with the URL (no_proxy, a PAC file) and with the desktop's settings while the host runs.
  std::string proxy;
  if (scheme == "https" && proxyFor_) {
    core::Result<std::string> answer = proxyFor_(url);
    if (answer) answer = CurlProxy(*answer);
    if (!answer) return {std::nullopt, core::Error("GET " + core::quote(url) + ": proxy: ", answer.error())};
    proxy = std::move(*answer);
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return {std::nullopt, core::Error("GET " + core::quote(url) + ": no se puede preparar la petición")};
  CURL* c = h.get();
  Exchange x;
  x.onResponse = &onResponse;
  x.onBody = &onBody;
  char detail[CURL_ERROR_SIZE] = "";
  // A manifest may name its package as it is named on disk ("/descargas/ULVO Desk 0.12.zip"),
  // which libcurl refuses as it stands.
  const std::string target = requestURL(url, *read);
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(timeout_).count()));
  // The request's own scheme only, on the first hop and on every redirect: never from https to
  // http, nor to any other protocol.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, scheme.c_str());
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // The proxy the caller named, or none: never libcurl's own reading of the environment, which
  // knows neither GNOME's settings nor a PAC file.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  // The proxy's own answer to CONNECT ("200 Connection established") is no response of the
  // server's: the header reader must never hand it to the caller.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
  if (scheme == "http") {
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onConnected);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &x);
  }
  if (!caFile_.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);

  const CURLcode rc = curl_easy_perform(c);
  if (x.notLoopback)
    return {std::nullopt, core::Error("GET " + core::quote(url) + ": http solo se admite dentro de este equipo")};
  if (!x.arrived) {
    if (rc == CURLE_OK)  // a redirect that ended the exchange without a final response
      return {std::nullopt, core::Error("GET " + core::quote(url) + ": respuesta incompleta")};
    return {std::nullopt, curlError(url, rc, detail)};
  }
  Outcome out{x.current, std::nullopt};
  if (rc != CURLE_OK && !x.stopped) out.error = curlError(url, rc, detail);
  return out;
}

core::Result<std::string> CurlProxy(std::string_view answer) {
  if (answer.empty() || answer == "direct://") return std::string();
  const std::optional<core::Url> read = core::readUrl(answer);
  // Never the text itself in the error: it may hold the proxy's password.
  if (!read || read->host.empty()) return core::fail("la dirección del proxy no es una URL");
  const std::string scheme = core::asciiLower(read->scheme);
  const std::string rest(answer.substr(read->scheme.size()));
  if (scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a") return scheme + rest;
  if (scheme == "socks5" || scheme == "socks") return "socks5h" + rest;
  return core::fail("tipo de proxy no admitido: " + scheme);
}

std::string escapeTarget(std::string_view target) {
  std::string out;
  for (size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    const bool validEscape =
        c == '%' && i + 2 < target.size() && core::isHexDigit(target[i + 1]) && core::isHexDigit(target[i + 2]);
    if (keptAsIs(c) || validEscape) {
      out += c;
      continue;
    }
    out += '%';
    core::appendHex(out, static_cast<unsigned char>(c), 2, core::HexCase::upper);
  }
  return out;
}

std::string statusText(long code, std::string_view reason) {
  std::string out = std::to_string(code);
  if (reason.empty()) {
    // HTTP/2 carries no reason phrase, libcurl names none and no other library of the host's
    // does; interim responses (1xx) never end a request, so only final ones need theirs.
    // Laid out as a reference table, a few phrases a row.
    // clang-format off
    static const std::pair<long, const char*> phrases[] = {
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
        {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
        {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
        {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
        {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
        {413, "Request Entity Too Large"}, {414, "Request URI Too Long"}, {415, "Unsupported Media Type"},
        {416, "Requested Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
        {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
        {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    // clang-format on
    for (const auto& [c, phrase] : phrases)
      if (c == code) return out + " " + phrase;
    return out;
  }
  // The server's own words, cut for the errors that carry them.
  return out + " " + core::excerpt(reason, 128);
}

}  // namespace deskupdate
