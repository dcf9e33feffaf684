// The I/O loop of one window's tunnels: one task waiting on an epoll set of every listener and
// carried connection, accepting, reading what local programs send while the page has credits, and
// writing what the page queued. Other threads change what a connection is watched for themselves
// (epoll_ctl is safe from any thread) and leave listeners to watch and sockets to forget in lists
// under loopMu, with a wake-up.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/budget.h"
#include "desktunnel/conn.h"
#include "desktunnel/manager.h"

namespace desktunnel {
namespace {

// Keys in the epoll set: the wake-up, connections by their number, listeners with the top bit.
constexpr uint64_t wakeKey = 0;
constexpr uint64_t listenerBit = uint64_t{1} << 63;

// A listener the system gave no descriptor for the next connection rests this long, so a
// connection that waits in its backlog is not tried again and again without pause.
constexpr auto restAfterRefusal = std::chrono::milliseconds(100);

// Connections at once past which their drain gives the freed memory back to the system.
constexpr size_t trimAfter = 256;

// The peer of a socket as "IP:port", for the log.
std::string peerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  char ip[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    port = ntohs(a->sin6_port);
  }
  return std::string(ip) + ":" + std::to_string(port);
}

bool control(int ep, int op, int fd, uint32_t events, uint64_t key) {
  epoll_event e{};
  e.events = events;
  e.data.u64 = key;
  return ::epoll_ctl(ep, op, fd, &e) == 0;
}

// Errors of accept that say the process or the system has no descriptor or memory to spare now.
bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace

core::Status Manager::openLoop() {
  std::lock_guard lock(loopMu);
  if (ep) return std::nullopt;
  core::UniqueFd set(::epoll_create1(EPOLL_CLOEXEC));
  if (!set) return core::errnoError("epoll", errno);
  core::UniqueFd w(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!w || !control(set.get(), EPOLL_CTL_ADD, w.get(), EPOLLIN, wakeKey)) return core::errnoError("eventfd", errno);
  ep = std::move(set);
  wakeFd = std::move(w);
  return std::nullopt;
}

void Manager::wake() const {
  const uint64_t one = 1;
  if (wakeFd) (void)!::write(wakeFd.get(), &one, sizeof one);
}

// False once the manager is ending: its close then closes the tunnel too.
bool Manager::watch(const std::shared_ptr<Tunnel>& t) {
  {
    std::lock_guard lock(loopMu);
    if (!loopRunning) {
      loopRunning = tasks.start([self = shared_from_this()](std::stop_token stop) { self->runLoop(stop); }).has_value();
      if (!loopRunning) return false;
    }
    toWatch.push_back(t);
  }
  wake();
  return true;
}

// The loop itself takes the list up before it waits again: only another thread wakes it.
void Manager::retire(uint64_t key) {
  bool fromLoop;
  {
    std::lock_guard lock(loopMu);
    toRetire.push_back(key);
    fromLoop = loopThread == std::this_thread::get_id();
  }
  if (!fromLoop) wake();
}

void Manager::acknowledged(uint32_t bytes) {
  if (bytes == 0) return;
  const size_t before = inFlight.fetch_sub(bytes);
  if (before < maxInFlightBytes || before - bytes >= maxInFlightBytes) return;
  {
    std::lock_guard lock(loopMu);
    unpark = true;
  }
  wake();
}

// What other threads left for the loop: listeners to watch, sockets to forget, connections to
// read again now that the window's in-flight bytes are back under their bound.
void Manager::takeLoopWork() {
  std::vector<std::shared_ptr<Tunnel>> add;
  std::vector<uint64_t> gone;
  bool resume;
  {
    std::lock_guard lock(loopMu);
    add.swap(toWatch);
    gone.swap(toRetire);
    resume = std::exchange(unpark, false);
  }
  for (auto& t : add) {
    const uint64_t key = listenerBit | ++listenerSeq;
    // A tunnel closed before the loop came to it is not watched; its listener goes with it.
    if (!t->ln->stopped() && control(ep.get(), EPOLL_CTL_ADD, t->ln->fd(), EPOLLIN, key)) listeners.emplace(key, t);
  }
  for (uint64_t key : gone) {
    auto it = live.find(key);
    if (it == live.end()) continue;
    bool wasParked;
    {
      std::lock_guard lock(it->second->mu);
      it->second->watched = false;
      wasParked = it->second->parked;
      control(ep.get(), EPOLL_CTL_DEL, it->second->c.get(), 0, key);
    }
    // A connection that ended while parked leaves that list too: its socket and its place in the
    // descriptor budget go with its last holder, not with the window.
    if (wasParked) std::erase(parked, it->second);
    live.erase(it);
  }
  if (!gone.empty()) giveBack();
  if (resume && inFlight.load() < maxInFlightBytes) {
    for (auto& c : parked) {
      std::lock_guard lock(c->mu);
      if (c->done) continue;
      c->parked = false;
      c->rearm(ep.get());
    }
    parked.clear();
  }
  // A stopped listener is forgotten at once (its tunnel was closed), whatever the socket says.
  for (auto it = listeners.begin(); it != listeners.end();) {
    auto next = std::next(it);
    if (it->second->ln->stopped()) dropListener(it->first, *it->second);
    it = next;
  }
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(paused, [&](const auto& p) {
    if (p.second > now) return false;
    if (auto it = listeners.find(p.first); it != listeners.end())
      control(ep.get(), EPOLL_CTL_MOD, it->second->ln->fd(), EPOLLIN, p.first);
    return true;
  });
}

// Once most connections of a burst have ended, the memory they used goes back to the system: the
// allocator keeps what is freed for the process otherwise, tens of MiB after thousands of
// connections. Trimming walks the heap, so it is done once a burst has drained, not at every end.
void Manager::giveBack() {
  if (peakLive < trimAfter || live.size() > peakLive / 4) return;
  peakLive = live.size();
  parked.shrink_to_fit();
  ::malloc_trim(0);
}

// Runs while the window has a listener or a connection to watch, and ends at the manager's stop.
void Manager::runLoop(std::stop_token stop) {
  const std::stop_callback onStop(stop, [this] { wake(); });
  {
    std::lock_guard lock(loopMu);
    loopThread = std::this_thread::get_id();
  }
  epoll_event events[256];
  for (;;) {
    takeLoopWork();
    {
      std::lock_guard lock(loopMu);
      if (stop.stop_requested() ||
          (toWatch.empty() && toRetire.empty() && listeners.empty() && live.empty() && !unpark)) {
        loopRunning = false;
        loopThread = {};
        return;
      }
    }
    const int n = ::epoll_wait(ep.get(), events, 256, paused.empty() ? -1 : 20);
    for (int i = 0; i < n; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == wakeKey) {
        uint64_t count;
        (void)!::read(wakeFd.get(), &count, sizeof count);
      } else if (key & listenerBit) {
        if (auto it = listeners.find(key); it != listeners.end()) accept(key, std::shared_ptr<Tunnel>(it->second));
      } else if (auto it = live.find(key); it != live.end()) {
        const std::shared_ptr<conn> c = it->second;
        if (events[i].events & EPOLLOUT) writable(c);
        if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) readable(c, events[i].events);
      }
    }
  }
}

void Manager::dropListener(uint64_t key, const Tunnel& t) {
  control(ep.get(), EPOLL_CTL_DEL, t.ln->fd(), 0, key);
  std::erase_if(paused, [key](const auto& p) { return p.first == key; });
  listeners.erase(key);
}

// Takes what waits in the backlog, a few at a time so the other sockets have their turn.
void Manager::accept(uint64_t key, const std::shared_ptr<Tunnel>& t) {
  for (int i = 0; i < 64; ++i) {
    int err = 0;
    core::UniqueFd fd = t->ln->accept(&err);
    if (fd) {
      admit(t, std::move(fd));
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    if (!outOfDescriptors(err) || t->ln->stopped()) {
      // Stopped, or failed otherwise: the tunnel's accepting ends, the tunnel stays until closed.
      dropListener(key, *t);
      return;
    }
    if (!t->ln->refusing) {
      t->ln->refusing = true;
      logger().warn("túnel: conexión rechazada", {{"local", t->LocalPort}, {"err", core::errnoError("accept", err)}});
    }
    control(ep.get(), EPOLL_CTL_MOD, t->ln->fd(), 0, key);
    paused.emplace_back(key, std::chrono::steady_clock::now() + restAfterRefusal);
    return;
  }
}

void Manager::admit(const std::shared_ptr<Tunnel>& t, core::UniqueFd fd) {
  // Beyond the budget a connection is turned away before anything else is spent on it. Once
  // logged, refusals are not logged again until a connection is admitted: a program that
  // retries without pause would otherwise write a line for every try.
  auto slot = core::takeDescriptors();
  if (!slot) {
    if (!t->ln->refusing) {
      t->ln->refusing = true;
      logger().warn("túnel: conexión rechazada",
                    {{"desde", peerText(fd.get())}, {"local", t->LocalPort}, {"err", slot.error()}});
    }
    return;
  }
  t->ln->refusing = false;
  if (Allow && !Allow(fd.get())) {
    logger().warn("túnel: conexión rechazada (no es de este usuario de Windows)",
                  {{"desde", peerText(fd.get())}, {"local", t->LocalPort}});
    return;
  }
  std::shared_ptr<conn> c;
  {
    std::lock_guard lock(mu);
    // A connection accepted just as its tunnel was closed would outlive it: turn it away.
    auto it = tunnels.find(t->ID);
    if (it == tunnels.end() || it->second != t) return;
    ++seq;
    c = std::make_shared<conn>("c" + std::to_string(seq), seq, t, std::move(fd), std::move(*slot));
    conns.emplace(c->id, c);
  }
  {
    // Watched before it is announced: the page's answers may come at once.
    std::lock_guard lock(c->mu);
    c->watched = control(ep.get(), EPOLL_CTL_ADD, c->c.get(), c->wanted(), c->key);
    c->armed = c->wanted();
  }
  live.emplace(c->key, c);
  peakLive = std::max(peakLive, live.size());
  announce(c);
}

// The socket has bytes or its end: a chunk is read and posted when the page has a credit for it
// and the window's in-flight bytes allow, a few in a row while the socket fills them, so a busy
// connection costs fewer waits and the others still have their turn; otherwise only whether the
// program has ended.
void Manager::readable(const std::shared_ptr<conn>& c, uint32_t events) {
  if (!readOne(c, events)) return;
  for (int turn = 1; turn < 4 && readOne(c, EPOLLIN); ++turn) {
  }
}

// One chunk, or the program's end; true when a whole chunk was read, so more may wait. Nothing is
// read while another thread holds the connection's reading token: it watches the socket again
// once its chunk is posted.
bool Manager::readOne(const std::shared_ptr<conn>& c, uint32_t events) {
  const bool failed = events & (EPOLLERR | EPOLLHUP);
  enum { nothing, end, peek, read } what = nothing;
  {
    std::lock_guard lock(c->mu);
    if (c->done || c->reading) return false;
    if (!c->ready) {
      // Only a failure or a hang-up is reported before the page's ready answer.
      if (failed) what = end;
    } else if (c->credits() == 0 || c->parked) {
      // Only the program's end is watched for now.
      what = failed ? end : (events & EPOLLRDHUP) ? peek : nothing;
    } else if (inFlight.load() >= maxInFlightBytes) {
      c->parked = true;
      c->rearm(ep.get());
      parked.push_back(c);
      what = failed ? end : nothing;
    } else {
      what = read;
    }
    c->reading = what == peek || what == read;
  }
  if (what == nothing) return false;
  if (what == peek) {
    // Bytes that wait for a credit come before the end: it is read after them.
    char b;
    ssize_t n;
    do n = ::recv(c->c.get(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    const bool waiting = n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    {
      std::lock_guard lock(c->mu);
      c->reading = false;
      if (waiting) {
        c->endSeen = n > 0;
        c->rearm(ep.get());
        return false;
      }
    }
    what = end;
  }
  if (what == end) {
    closeConn(c, Notify::on);
    return false;
  }
  return readChunk(c, false);
}

// The socket takes more: the page's queue is written in order, as far as it takes it.
void Manager::writable(const std::shared_ptr<conn>& c) {
  for (;;) {
    std::string_view chunk;
    {
      std::lock_guard lock(c->mu);
      // Data is sending the page's latest bytes itself; it watches for the rest when it is done.
      if (c->sending) return;
      if (c->drop) {
        c->queue.clear();
        c->queued = 0;
      }
      if (c->queue.empty()) {
        c->rearm(ep.get());
        if (!c->closed) return;
      } else {
        chunk = std::string_view(c->queue.front()).substr(c->frontSent);
        c->sending = true;
      }
    }
    if (chunk.empty()) {
      // Closed by the page and everything written: the socket goes.
      c->shutdown();
      retire(c->key);
      return;
    }
    const ssize_t n = c->sendNow(chunk);
    {
      std::lock_guard lock(c->mu);
      c->sending = false;
      if (n > 0) {
        c->frontSent += static_cast<size_t>(n);
        c->queued -= std::min(c->queued, static_cast<size_t>(n));
        if (c->frontSent == c->queue.front().size()) {
          c->queue.pop_front();
          c->frontSent = 0;
        }
      }
    }
    if (n < 0) {
      {
        std::lock_guard lock(c->mu);
        c->drop = true;
      }
      closeConn(c, Notify::on);
    } else if (static_cast<size_t>(n) < chunk.size()) {
      return;
    }
  }
}

}  // namespace desktunnel
