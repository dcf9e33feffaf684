/*
 * Answers each loopback connection with one reply chosen by path. The constructor binds, learns
 * its port and starts an accepting thread, which gives every connection a thread running serve.
 * Routes are shared between those threads and the tests under mu_. The threads are detached and
 * use this, so the server must live until the process ends.
 */
#include "http_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace shelltest {

HttpServer::HttpServer() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel pick a free one, which getsockname then reads back.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 64) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no se puede escuchar en 127.0.0.1");
  port_ = ntohs(a.sin_port);
  std::thread([this] {
    for (;;) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) std::thread([this, fd] { serve(fd); }).detach();
    }
  }).detach();
}

void HttpServer::route(const std::string& path, std::function<Reply()> handler) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(handler);
}

void HttpServer::page(const std::string& path, const std::string& html) {
  route(path, [html] { return Reply{html}; });
}

void HttpServer::serve(int fd) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  std::string path;
  if (size_t sp = req.find(' '); sp != std::string::npos) {
    // "GET /teclas?x=1 HTTP/1.1" gives "/teclas". A request cut short before its first space
    // leaves the path empty.
    size_t end = req.find_first_of(" ?", sp + 1);
    path = req.substr(sp + 1, end - sp - 1);
  }
  std::function<Reply()> handler;
  {
    std::lock_guard lock(mu_);
    // The handler is copied so that it runs without the lock and may itself call route.
    if (auto it = routes_.find(path); it != routes_.end()) handler = it->second;
  }
  Reply r = handler ? handler() : Reply{"no existe", "text/plain"};
  if (!r.drop) {
    std::string head = std::string(handler ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                       "\r\nContent-Type: " + r.type + "\r\nContent-Length: " + std::to_string(r.body.size()) +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    std::string out = head + r.body;
    for (size_t off = 0; off < out.size();) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the run.
      ssize_t n = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  close(fd);
}

}  // namespace shelltest
