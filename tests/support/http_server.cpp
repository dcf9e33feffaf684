// The loopback HTTP server of the tests: plain or TLS connections, the route table and the
// whole responses it writes.
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace testsupport {
namespace {

class PlainConn : public HttpConn {
 public:
  explicit PlainConn(int fd) : fd_(fd) {}
  bool send(std::string_view b) override {
    while (!b.empty()) {
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  ssize_t recv(char* buf, size_t n) { return ::recv(fd_, buf, n, 0); }

 private:
  int fd_;
};

class TLSConn : public HttpConn {
 public:
  explicit TLSConn(SSL* ssl) : ssl_(ssl) {}
  bool send(std::string_view b) override {
    while (!b.empty()) {
      int n = SSL_write(ssl_, b.data(), static_cast<int>(b.size()));
      if (n <= 0) return false;
      b.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  ssize_t recv(char* buf, size_t n) { return SSL_read(ssl_, buf, static_cast<int>(n)); }

 private:
  SSL* ssl_;
};

template <typename Conn>
bool readHead(Conn& c, HttpRequest& req) {
  std::string in;
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = c.recv(buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
  req.head = in.substr(0, in.find("\r\n\r\n") + 4);
  size_t sp1 = req.head.find(' '), sp2 = req.head.find(' ', sp1 + 1);
  req.method = req.head.substr(0, sp1);
  req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
  return true;
}

}  // namespace

HttpServer::HttpServer(Handler handler, TLS tls) : handler_(std::move(handler)) {
  if (!tls.certFile.empty()) {
    // OpenSSL writes to the socket without MSG_NOSIGNAL: a client that hangs up early must not
    // end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("test server: cannot load " + tls.certFile);
    ctx_ = ctx;
  }
  listener_.emplace("test server", 64, [this](int fd) { serve(fd); });
}

HttpServer::~HttpServer() {
  listener_.reset();
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string HttpServer::origin() const {
  return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string HttpServer::response(int code, std::string_view reason, std::string_view body,
                                 std::string_view extraHeaders) {
  std::string r = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += extraHeaders;
  r += "Connection: close\r\n\r\n";
  r += body;
  return r;
}

namespace {

std::string replyResponse(const Reply& r) {
  return HttpServer::response(200, "OK", r.body, "Content-Type: " + r.type + "\r\nCache-Control: no-store\r\n");
}

}  // namespace

void HttpServer::notFound(const HttpRequest&, HttpConn& c) {
  c.send(response(404, "Not Found", "no existe", "Content-Type: text/plain\r\nCache-Control: no-store\r\n"));
}

void HttpServer::route(const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(handler);
}

void HttpServer::route(const std::string& path, std::function<Reply()> reply) {
  route(path, [reply = std::move(reply)](const HttpRequest&, HttpConn& c) {
    const Reply r = reply();
    if (!r.drop) c.send(replyResponse(r));
  });
}

void HttpServer::page(const std::string& path, const std::string& html) {
  route(path, [html] { return Reply{html}; });
}

void HttpServer::answer(const HttpRequest& req, HttpConn& c) {
  Handler h;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    auto it = routes_.find(req.path());
    h = it != routes_.end() ? it->second : handler_;
  }
  h(req, c);
}

void HttpServer::serve(int fd) {
  HttpRequest req;
  if (!ctx_) {
    PlainConn c(fd);
    if (readHead(c, req)) answer(req, c);
  } else {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    TLSConn c(ssl);
    if (SSL_accept(ssl) == 1 && readHead(c, req)) {
      answer(req, c);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the socket goes, so that it is not reset.
  pollfd p{fd, POLLIN, 0};
  char buf[4096];
  while (::poll(&p, 1, 1000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace testsupport
