// The HTTP client of the update checks and the installation: libcurl with a whole-request
// time-out, redirects followed within the request's own scheme, the system's certificate trust,
// no custom headers, no cookies, and https through the proxy its caller names for each request.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace deskupdate {

// The final response of a request, once its headers are in.
struct Response {
  long code = 0;
  std::string status;  // "404 Not Found": the code, a space and the reason phrase
};

// What one request came to. Without a response, error is why none arrived (name resolution,
// connection, TLS, time-out, a refused redirect). With one, error tells that reading the body
// failed; a body that the reader chose to stop reading is no error.
struct Outcome {
  std::optional<Response> response;
  core::Status error;
};

// Where a request to a URL goes: the proxy's URL as the desktop names it (http://, https://,
// socks5:// or socks://, socks4a://, socks4://, with any user information, which is used), or
// "direct://" (or the empty text) for none; an error when no answer came.
using ProxyFor = std::function<core::Result<std::string>(const std::string& url)>;

class Client {
 public:
  // `timeout` covers the whole exchange, reading the body included. `caFile`, when given, is the
  // only certificate authority trusted (tests with a CA of their own); the host never sets it.
  // `proxyFor`, when given, is asked before each https request; without it every request goes
  // direct. Plain http always goes direct: it reaches only this machine, where no proxy stands
  // between.
  explicit Client(std::chrono::seconds timeout, std::string caFile = {}, ProxyFor proxyFor = {});

  // Sends one GET. `onResponse` sees the final response's status and returns false to leave the
  // body unread; `onBody` then gets the body piece by piece and returns false to stop reading.
  // A `url` that core::readUrl does not read is refused ("URL no válida") before anything is
  // sent; its path and query are escaped (escapeTarget); errors name `url` as given. Only https
  // is spoken, or plain http with a peer on this machine (a development console on loopback); a
  // redirect never leads to another scheme. Safe to call from several threads.
  Outcome get(const std::string& url, const std::function<bool(const Response&)>& onResponse,
              const std::function<bool(std::string_view)>& onBody) const;

 private:
  std::chrono::seconds timeout_;
  std::string caFile_;
  ProxyFor proxyFor_;
};

// The proxy as libcurl names it for an answer of ProxyFor: empty for none; socks5:// and socks://
// become socks5h://, since the desktop's socks proxies resolve the host's name themselves (the
// console's name may resolve nowhere else). An error for a proxy of another kind or no URL.
core::Result<std::string> CurlProxy(std::string_view answer);

// The path and query of a request as a URL may carry them: every byte a URL cannot hold (control
// characters, the space, DEL, bytes beyond ASCII and the characters " < > \ ^ ` { | }) and every
// "%" that begins no %XX escape becomes %XX; valid escapes and reserved characters stay as they
// are, so a target escaped already is left unchanged.
std::string escapeTarget(std::string_view target);

// "CODE Reason", with the standard reason phrase of a final response when `reason` is empty (as
// in HTTP/2).
std::string statusText(long code, std::string_view reason);

}  // namespace deskupdate
