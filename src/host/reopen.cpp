// The reopen channel: a Unix stream socket in the data folder, one request per connection.
#include "host/reopen.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/paths.h"
#include "core/task.h"
#include "shell/desk.h"

namespace {

constexpr const char* socketName = "ulvo-desk.sock";
// "show", the flag, the longest id, three separators and the line feed.
constexpr size_t maxLine = 4 + 1 + maxStartupID + 3;

bool idChar(char c) { return c > ' ' && c < 0x7F; }

bool validID(std::string_view id) {
  if (id.empty() || id.size() > maxStartupID || id == "-") return false;
  for (char c : id)
    if (!idChar(c)) return false;
  return true;
}

// The socket's address through the data folder's descriptor, so that a long HOME does not
// overflow sun_path (108 bytes); the folder is opened anew by whoever binds or connects.
struct SocketPlace {
  core::UniqueFd dir;
  sockaddr_un addr{};
};

core::Result<SocketPlace> placeOfSocket() {
  const std::string dir = core::dataDir();
  SocketPlace p;
  p.dir = core::UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!p.dir) return core::fail(core::errnoError("open " + dir, errno));
  p.addr.sun_family = AF_UNIX;
  std::snprintf(p.addr.sun_path, sizeof p.addr.sun_path, "/proc/self/fd/%d/%s", p.dir.get(), socketName);
  return p;
}

const sockaddr* asAddr(const sockaddr_un& a) { return reinterpret_cast<const sockaddr*>(&a); }

void setTimeouts(int fd, int seconds) {
  const timeval t{seconds, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

using Clock = std::chrono::steady_clock;

// What the peer sent up to and with the first line feed; empty when it sent more than a request
// holds, did not send the whole line before the deadline, or ended before a line feed.
std::string readLine(int fd, std::stop_token stop, Clock::time_point deadline) {
  std::string line;
  char buf[256];
  while (line.size() <= maxLine) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || core::waitReadable(fd, stop, left) != core::Woken::ready) return "";
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return "";
    line.append(buf, static_cast<size_t>(n));
    if (size_t nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl + 1);
  }
  return "";
}

bool sameUser(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && len == sizeof peer && peer.uid == ::geteuid();
}

// One deadline for the whole request, however the peer spreads its bytes.
void serveOne(int fd, const std::function<void(const ReopenRequest&)>& show, std::stop_token stop) {
  if (!sameUser(fd)) return;
  setTimeouts(fd, 1);
  auto request = parseReopen(readLine(fd, stop, Clock::now() + requestBound));
  if (!request) return;
  show(*request);
  (void)::send(fd, "ok\n", 3, MSG_NOSIGNAL);
}

bool transient(int err) {
  return err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM ||
         err == EPROTO || err == EPERM;
}

}  // namespace

std::string reopenLine(const ReopenRequest& r) {
  const std::string id = validID(r.startupID) ? r.startupID : "-";
  return std::string("show ") + (r.minimized ? "1" : "0") + " " + id + "\n";
}

std::optional<ReopenRequest> parseReopen(std::string_view line) {
  constexpr std::string_view head = "show ";
  if (!line.starts_with(head) || !line.ends_with('\n') || line.size() < head.size() + 4) return std::nullopt;
  line.remove_prefix(head.size());
  line.remove_suffix(1);
  if ((line[0] != '0' && line[0] != '1') || line[1] != ' ') return std::nullopt;
  ReopenRequest r;
  r.minimized = line[0] == '1';
  const std::string_view id = line.substr(2);
  if (id == "-") return r;
  if (!validID(id)) return std::nullopt;
  r.startupID = id;
  return r;
}

std::string launchStartupID() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* v = std::getenv(name);
    if (v && validID(v)) return v;
  }
  return "";
}

core::Result<core::UniqueFd> listenForReopen() {
  auto place = placeOfSocket();
  if (!place) return core::fail(place.error());
  const std::string path = core::joinPath({core::dataDir(), socketName});
  if (::unlinkat(place->dir.get(), socketName, 0) != 0 && errno != ENOENT)
    return core::fail(core::errnoError("unlink " + path, errno));
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return core::fail(core::errnoError("socket", errno));
  if (::bind(fd.get(), asAddr(place->addr), sizeof place->addr) != 0)
    return core::fail(core::errnoError("bind " + path, errno));
  // The folder keeps other users out already; the socket itself is the user's alone too.
  if (::fchmodat(place->dir.get(), socketName, 0600, 0) != 0)
    return core::fail(core::errnoError("chmod " + path, errno));
  if (::listen(fd.get(), 8) != 0) return core::fail(core::errnoError("listen " + path, errno));
  return fd;
}

void serveReopen(core::TaskGroup& tasks, core::UniqueFd listener, std::function<void(const ReopenRequest&)> show) {
  // Each connection on a task of its own, so that a slow or silent peer holds only its own; past
  // the bound a connection is closed at once.
  auto serving = std::make_shared<std::atomic<size_t>>(0);
  auto shown = std::make_shared<const std::function<void(const ReopenRequest&)>>(std::move(show));
  // The listener does not block, so that the task waits in a poll a stop ends, never in accept.
  tasks.start([&tasks, listener = std::move(listener), shown, serving](std::stop_token stop) mutable {
    while (core::waitReadable(listener.get(), stop) == core::Woken::ready) {
      core::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn) {
        if (serving->fetch_add(1) >= maxReopenPeers) {
          serving->fetch_sub(1);
          continue;
        }
        const auto started = tasks.start([conn = std::move(conn), shown, serving](std::stop_token stop) {
          serveOne(conn.get(), *shown, stop);
          serving->fetch_sub(1);
        });
        if (!started) serving->fetch_sub(1);
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (!transient(errno)) return;
      // Out of descriptors or memory for a moment: the next connection may find them again.
      if (errno != EINTR && errno != ECONNABORTED && !core::pause(stop, std::chrono::milliseconds(100))) return;
    }
  });
}

void showMainFor(const ReopenRequest& r) { deskShowMain(r.minimized ? 1 : 0, r.startupID.c_str()); }

core::Status askToReopen(const ReopenRequest& r) {
  auto place = placeOfSocket();
  if (!place) return place.error();
  const std::string path = core::joinPath({core::dataDir(), socketName});
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return core::errnoError("socket", errno);
  setTimeouts(fd.get(), 5);
  if (::connect(fd.get(), asAddr(place->addr), sizeof place->addr) != 0)
    return core::errnoError("connect " + path, errno);
  const std::string line = reopenLine(r);
  if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    return core::errnoError("send " + path, errno);
  char answer[4] = {};
  size_t got = 0;
  while (got < 3) {
    ssize_t n = ::recv(fd.get(), answer + got, 3 - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != 3 || std::memcmp(answer, "ok\n", 3) != 0) return core::Error("la instancia abierta no ha contestado");
  return std::nullopt;
}
