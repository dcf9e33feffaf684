// The CONNECT proxy of the tests: one thread per connection, which reads the request head and then
// copies bytes both ways until either side closes.
#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "core/base64.h"

namespace testsupport {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool sendAll(int fd, std::string_view b) {
  while (!b.empty()) {
    const ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Copies what either socket sends to the other until one of them closes.
void splice(int a, int b) {
  char buf[16384];
  for (;;) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 30000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !sendAll(p[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

}  // namespace

ConnectProxy::ConnectProxy(int to, std::string credentials) : to_(to) {
  if (!credentials.empty()) authorization_ = "Proxy-Authorization: Basic " + core::base64::encode(credentials) + "\r\n";
  listener_.emplace("test proxy", 16, [this](int fd) { serve(fd); });
}

ConnectProxy::~ConnectProxy() { listener_.reset(); }

std::vector<std::string> ConnectProxy::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void ConnectProxy::serve(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  // A client sends nothing after the head before the answer.
  head.resize(head.find("\r\n\r\n") + 4);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(head);
  }
  if (!head.starts_with("CONNECT ")) {
    sendAll(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (!authorization_.empty() && head.find(authorization_) == std::string::npos) {
    sendAll(fd,
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"prueba\"\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(to_);
  if (up < 0 || ::connect(up, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    if (up >= 0) ::close(up);
    return;
  }
  if (sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) splice(fd, up);
  ::close(up);
}

}  // namespace testsupport
