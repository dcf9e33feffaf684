// A small HTTP/1.1 server on 127.0.0.1 for tests and benchmarks: every connection is served on a
// thread of its own, one request per connection, by the route of the request's path or else by
// one handler that writes the raw response. Optionally speaks TLS with a certificate and key from
// files.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_listener.h"

namespace testsupport {

struct HttpRequest {
  std::string method;
  std::string target;  // "/descargas/x.json?a=1"
  std::string head;    // the whole request head, for looking at its headers

  // The target without its query: "/descargas/x.json".
  std::string path() const { return target.substr(0, target.find('?')); }
};

// The answer of a route: 200 with the body, of the type, never to be cached; or, with drop, no
// answer at all, only the connection closed.
struct Reply {
  std::string body;
  std::string type = "text/html; charset=utf-8";
  bool drop = false;
};

// Where a handler writes its response. send returns false once the peer has gone.
class HttpConn {
 public:
  virtual ~HttpConn() = default;
  virtual bool send(std::string_view bytes) = 0;
};

class HttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpConn&)>;
  struct TLS {
    std::string certFile, keyFile;
  };

  // Serves each request by the route of its path; a request without one goes to `handler`, by
  // default a 404 whose text is "no existe".
  explicit HttpServer(Handler handler = notFound, TLS tls = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return listener_->port(); }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string origin() const;
  // The requests served so far, in order of arrival.
  std::vector<HttpRequest> requests() const;

  // Routes: the path (without a query) answered by `reply`, called for each request on its
  // connection's thread, or by `handler` as the server's own handler would answer. A later route
  // for a path replaces the earlier one.
  void route(const std::string& path, std::function<Reply()> reply);
  void route(const std::string& path, Handler handler);
  // A fixed page of HTML at the path.
  void page(const std::string& path, const std::string& html);

  // A whole response: status line (the reason may be empty), Content-Length, extra header lines
  // (each ending in "\r\n"), Connection: close, and the body.
  static std::string response(int code, std::string_view reason, std::string_view body,
                              std::string_view extraHeaders = {});
  // The default handler: 404 with the text "no existe".
  static void notFound(const HttpRequest&, HttpConn& c);

 private:
  void serve(int fd);
  void answer(const HttpRequest& req, HttpConn& c);

  Handler handler_;
  void* ctx_ = nullptr;  // SSL_CTX when speaking TLS
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
  std::map<std::string, Handler> routes_;
  std::optional<LoopbackListener> listener_;  // last: it ends before what its connections use
};

}  // namespace testsupport
