// Test helpers for tunnels: a page that records what the host posts, and plain loopback clients.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/unique_handle.h"
#include "desktunnel/manager.h"
#include "support/process_state.h"

namespace tunneltest {

using desktunnel::Message;
using namespace std::chrono_literals;

// The page side: every posted message in order, and an optional answer run for each one (outside
// the lock, as a page would answer later).
struct Page {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Message> got;
  std::function<void(const Message&)> answer;  // under mu

  void post(const Message& m) {
    std::function<void(const Message&)> a;
    {
      std::lock_guard lock(mu);
      got.push_back(m);
      a = answer;
    }
    cv.notify_all();
    if (a) a(m);
  }

  void onPost(std::function<void(const Message&)> fn) {
    std::lock_guard lock(mu);
    answer = std::move(fn);
  }

  std::vector<Message> snapshot() {
    std::lock_guard lock(mu);
    return got;
  }

  // Messages of one kind ("t"), optionally only those whose key has the value.
  std::vector<Message> of(const std::string& t, const std::string& key = "", const std::string& value = "") {
    std::vector<Message> out;
    for (auto& m : snapshot())
      if (m.value("t", "") == t && (key.empty() || m.value(key, "") == value)) out.push_back(m);
    return out;
  }

  // Waits until at least n messages of the kind (and key value) arrived; the last of them.
  Message waitFor(const std::string& t, size_t n = 1, const std::string& key = "", const std::string& value = "",
                  std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu);
    Message last;
    cv.wait_for(lock, timeout, [&] {
      size_t k = 0;
      for (auto& m : got)
        if (m.value("t", "") == t && (key.empty() || m.value(key, "") == value)) {
          last = m;
          ++k;
        }
      return k >= n;
    });
    return last;
  }

  // The bytes of every "tcp-data" of one connection, in order.
  std::string dataOf(const std::string& conn) {
    std::string out;
    for (auto& m : of("tcp-data", "conn", conn)) out += core::base64::decode(m.value("data", "")).value_or("?");
    return out;
  }
};

// Loggers for managers, kept for the whole run: a manager's tasks may log until they end.
inline core::Logger* keptLogger(std::unique_ptr<core::Logger> l) {
  static std::mutex mu;
  static std::vector<std::unique_ptr<core::Logger>> kept;
  std::lock_guard lock(mu);
  kept.push_back(std::move(l));
  return kept.back().get();
}

inline std::shared_ptr<desktunnel::Manager> newManager(const std::shared_ptr<Page>& p) {
  static core::Logger* quiet = keptLogger(core::Logger::discarding());
  auto m = std::make_shared<desktunnel::Manager>();
  m->Post = [p](const Message& msg) { p->post(msg); };
  m->Log = quiet;
  return m;
}

// A listener on 127.0.0.1 at a port the system chose; its descriptor, and the port in *port.
inline int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, SOMAXCONN);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A client socket connected to ip:port, bound first to the address `from` when one is given;
// -1 when it cannot connect.
inline int dial(int port, const char* ip = "127.0.0.1", const char* from = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  inet_pton(AF_INET, from, &own.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  if ((*from && ::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One socket of the kernel's TCP tables (/proc/net/tcp and /proc/net/tcp6).
struct TcpRow {
  int localPort = 0, remotePort = 0;
  unsigned state = 0;
  unsigned long unread = 0;  // bytes received and not yet read; of a listener, connections not yet accepted
  unsigned long long inode = 0;
};

inline std::vector<TcpRow> tcpRows() {
  std::vector<TcpRow> rows;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const core::UniqueFile f{std::fopen(table, "re")};
    char line[512];
    if (!f || !std::fgets(line, sizeof line, f.get())) continue;  // the header
    while (std::fgets(line, sizeof line, f.get())) {
      TcpRow r;
      if (std::sscanf(line, "%*d: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%x %x %*x:%lx %*s %*s %*u %*d %llu", &r.localPort,
                      &r.remotePort, &r.state, &r.unread, &r.inode) == 5)
        rows.push_back(r);
    }
  }
  return rows;
}

// True while a socket of this process listens on the TCP port. Whether a connection to the port
// is refused says nothing of the kind: once closed, the port may be another test's listener.
inline bool listening(int port) {
  std::set<std::string> own;  // "socket:[INODE]" of each descriptor held
  if (const core::UniqueDir d{::opendir("/proc/self/fd")})
    while (const dirent* e = ::readdir(d.get())) {
      char target[64];
      const ssize_t n = ::readlinkat(::dirfd(d.get()), e->d_name, target, sizeof target);
      if (n > 0) own.emplace(target, static_cast<size_t>(n));
    }
  for (const TcpRow& r : tcpRows())
    if (r.state == 0x0A /* TCP_LISTEN */ && r.localPort == port &&
        own.contains("socket:[" + std::to_string(r.inode) + "]"))
      return true;
  return false;
}

// The bytes a loopback client sent that wait unread in the other end of its connection (the
// socket a tunnel accepted); -1 when there is no such end.
inline long unreadByHost(int clientFd) {
  sockaddr_in own{}, peer{};
  socklen_t len = sizeof own;
  if (::getsockname(clientFd, reinterpret_cast<sockaddr*>(&own), &len) != 0) return -1;
  len = sizeof peer;
  if (::getpeername(clientFd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  for (const TcpRow& r : tcpRows())
    if (r.localPort == ntohs(peer.sin_port) && r.remotePort == ntohs(own.sin_port)) return static_cast<long>(r.unread);
  return -1;
}

// True when the host's reader of the client's connection is held back: bytes the client sent wait
// unread in the host's socket from before to after a moment when every other thread sleeps. A
// reader blocked in its read would have been woken by them; so it waits for the page (the ready
// answer, or a credit) and posts nothing until the page acts.
inline bool heldBack(int clientFd) {
  return unreadByHost(clientFd) > 0 && testsupport::othersAsleep() && unreadByHost(clientFd) > 0;
}

inline bool sendAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until `want` bytes, end of stream or the time-out; eof tells whether the stream ended.
inline std::string readSome(int fd, size_t want, bool* eof = nullptr, std::chrono::milliseconds timeout = 10s) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (eof) *eof = false;
  char buf[65536];
  while (out.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) {
      if (eof) *eof = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads everything up to end of stream (or the time-out).
inline std::string readToEnd(int fd, bool* eof) { return readSome(fd, SIZE_MAX, eof); }

inline std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace tunneltest
