// A small HTTP/1.1 server on 127.0.0.1 for tests and benchmarks: every connection is served on a
// thread of its own by a handler that writes the raw response, one request per connection.
// Optionally speaks TLS with a certificate and key from files.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

struct HttpRequest {
  std::string method;
  std::string target;  // "/descargas/x.json?a=1"
  std::string head;    // the whole request head, for looking at its headers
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

  explicit HttpServer(Handler handler, TLS tls = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string origin() const;
  // The requests served so far, in order of arrival.
  std::vector<HttpRequest> requests() const;

  // A whole response: status line (the reason may be empty), Content-Length, extra header lines
  // (each ending in "\r\n"), Connection: close, and the body.
  static std::string response(int code, std::string_view reason, std::string_view body,
                              std::string_view extraHeaders = {});

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  void* ctx_ = nullptr;  // SSL_CTX when speaking TLS
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<HttpRequest> requests_;
};

}  // namespace testsupport
