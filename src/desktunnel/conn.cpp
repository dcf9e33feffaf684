// Carrying one connection: the page's first ready answer posts what the local program sent before
// it, then the I/O loop posts what it sends, paced by credits; what the page sends goes to the
// socket at once as far as it takes it, the rest in order from the loop; closeConn ends it once.
#include "desktunnel/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/base64.h"

namespace desktunnel {

core::Result<std::shared_ptr<Listener>> Listener::listenLoopback() {
  // Two places: the listening socket, and the descriptor the kernel sets aside for the next
  // connection as soon as one waits to be accepted.
  auto slot = core::takeDescriptors(2);
  if (!slot) return core::fail(slot.error());
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return core::fail(core::errnoError("socket", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), SOMAXCONN) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return core::fail(core::errnoError("listen tcp 127.0.0.1:0", errno));
  return std::shared_ptr<Listener>(new Listener(std::move(fd), ntohs(a.sin_port), std::move(*slot)));
}

core::UniqueFd Listener::accept(int* err) {
  for (;;) {
    core::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (c) return c;
    // A connection reset while it waited in the backlog is not the listener's failure.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    *err = errno;
    return {};
  }
}

void Listener::stop() {
  if (!stopped_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
}

ssize_t conn::receiveNow(char* buf, size_t n) const {
  for (;;) {
    const ssize_t got = ::recv(c.get(), buf, n, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -2;
    return got;
  }
}

ssize_t conn::sendNow(std::string_view b) const {
  for (;;) {
    const ssize_t n = ::send(c.get(), b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return n;
  }
}

void conn::shutdown() const { ::shutdown(c.get(), SHUT_RDWR); }

// The bytes are counted in flight here, under mu, together with the credit: whoever gives the
// credit back (an acknowledgement, or closeConn taking every chunk still out) takes them off under
// mu too, so they never come off before they went on and the count never wraps.
bool conn::beginPost(uint32_t n, std::atomic<size_t>& inFlight) {
  if (done || unackedCount == sendCredits) return false;
  unacked[static_cast<size_t>((unackedFrom + unackedCount) % sendCredits)] = n;
  ++unackedCount;
  inFlight.fetch_add(n);
  posting = true;
  return true;
}

bool conn::endPost() {
  std::lock_guard lock(mu);
  return endPostUnderLock();
}

bool conn::endPostUnderLock() {
  posting = false;
  return std::exchange(closeOwed, false);
}

bool conn::beginRead() {
  if (reading || !ready || done || parked || credits() == 0) return false;
  reading = true;
  return true;
}

void conn::endRead(bool filled, int ep) {
  reading = false;
  starved = filled && credits() == 0 && !done;
  rearm(ep);
}

uint32_t conn::giveCredit() {
  if (unackedCount == 0) return 0;
  const uint32_t n = unacked[static_cast<size_t>(unackedFrom)];
  unackedFrom = (unackedFrom + 1) % sendCredits;
  --unackedCount;
  return n;
}

size_t conn::takeUnacked() {
  size_t n = 0;
  while (unackedCount > 0) n += giveCredit();
  return n;
}

// Reading waits for the page's ready answer. Without a credit (or with the window at its bound)
// only the program's end is watched for, so a connection that closes while the page is behind
// is still seen to end; once that end has been seen behind unread bytes, nothing is watched until
// a credit comes. Writing is watched for while the page's bytes wait.
uint32_t conn::wanted() const {
  uint32_t events = 0;
  if (ready && !done) {
    if (credits() > 0 && !parked) events |= EPOLLIN | EPOLLRDHUP;
    else if (!endSeen) events |= EPOLLRDHUP;
  }
  if (!queue.empty()) events |= EPOLLOUT;
  return events;
}

void conn::rearm(int ep) {
  const uint32_t events = wanted();
  if (!watched || events == armed) return;
  epoll_event e{};
  e.events = events;
  e.data.u64 = key;
  if (::epoll_ctl(ep, EPOLL_CTL_MOD, c.get(), &e) == 0) armed = events;
}

namespace {

Message closeMessage(const std::string& connID) { return Message{{"t", "tcp-close"}, {"conn", connID}}; }

}  // namespace

// Tells the page of a connection the loop has just started watching, unless it was closed
// already (its tunnel closed in between): then the page hears of it neither now nor at its close.
// A close from another task while the "tcp-open" is being posted is posted after it.
void Manager::announce(const std::shared_ptr<conn>& c) {
  {
    std::lock_guard lock(c->mu);
    if (c->done) return;
    c->announced = true;
    c->posting = true;
  }
  post(Message{{"t", "tcp-open"}, {"id", c->t->ID}, {"conn", c->id}});
  if (c->endPost()) post(closeMessage(c->id));
}

void Manager::postData(const std::string& connID, std::string_view bytes) const {
  if (PostData) {
    PostData(connID, bytes);
    return;
  }
  post(Message{{"t", "tcp-data"}, {"conn", connID}, {"data", core::base64::encode(bytes)}});
}

// Posts one chunk under the credit its caller took (and counted in flight); the close follows when
// the connection ended during the post (a tunnel closed from another task).
void Manager::post(const std::shared_ptr<conn>& c, std::string_view bytes) {
  postData(c->id, bytes);
  if (c->endPost()) post(closeMessage(c->id));
}

// Ends a connection once. With notify on the ending started on the host side: the socket is shut
// at once, what the page queued is dropped and the page is told. With notify off the page caused
// it: the loop still writes what is queued, then shuts the socket, and nothing is posted.
void Manager::closeConn(const std::shared_ptr<conn>& c, Notify n) {
  if (c->ended.exchange(true)) return;
  bool finished = false, closeOwed = false, announced = false;
  size_t unacked = 0;
  {
    std::lock_guard lock(c->mu);
    c->done = true;
    c->closed = true;
    if (n == Notify::on) {
      c->drop = true;
      // A chunk the loop is sending stays until it is back; the loop drops it then.
      while (c->queue.size() > (c->sending && !c->queue.empty() ? 1u : 0u)) c->queue.pop_back();
      c->queued = 0;
    }
    finished = c->queue.empty();
    unacked = c->takeUnacked();
    // No "tcp-data" may reach the page after its "tcp-close", and no lock is held while posting:
    // whoever is posting a chunk now posts the close after it.
    // A connection not announced yet never will be, and its close is not posted either.
    announced = c->announced;
    closeOwed = n == Notify::on && announced && c->posting;
    c->closeOwed = closeOwed;
    c->rearm(ep.get());
  }
  if (n == Notify::on || finished) c->shutdown();
  {
    std::lock_guard lock(mu);
    conns.erase(c->id);
  }
  acknowledged(static_cast<uint32_t>(std::min<size_t>(unacked, UINT32_MAX)));
  if (finished) retire(c->key);
  if (n == Notify::on && announced && !closeOwed) post(closeMessage(c->id));
}

// The first "tcp-ready" posts, from the thread that handles it, what the local program sent before
// it, read without waiting: a new connection's first bytes then cost no wake-up of the loop, which
// a set-up through the tunnel would otherwise add to its round trips. The loop reads nothing before
// this is done; later answers change nothing.
void Manager::Ready(const std::string& connID) {
  auto c = get(connID);
  if (!c) return;
  {
    std::lock_guard lock(c->mu);
    if (c->done || c->answered) return;
    c->answered = true;
  }
  // At the window's bound the loop reads it later, once the page has acknowledged enough.
  std::string early;
  if (inFlight.load() < maxInFlightBytes)
    early.resize_and_overwrite(chunkSize, [&](char* buf, size_t n) {
      const ssize_t got = c->receiveNow(buf, n);
      return got > 0 ? static_cast<size_t>(got) : 0;
    });
  if (!early.empty()) {
    bool begun;
    {
      // No credit is out yet, so this one is there at once, unless the connection ended: then
      // the bytes are dropped, as the loop drops them.
      std::lock_guard lock(c->mu);
      begun = c->beginPost(static_cast<uint32_t>(early.size()), inFlight);
    }
    if (begun) post(c, early);
  }
  std::lock_guard lock(c->mu);
  c->ready = true;
  c->rearm(ep.get());
}

// A connection starved of credits is read here, on the acknowledging thread, a chunk for each
// credit given back while whole chunks come: a page that takes its chunks as fast as the local
// program sends them then gets each one without a wake-up of the loop or a change of its watch.
void Manager::Ack(const std::string& connID, int count) {
  auto c = get(connID);
  if (!c || count <= 0) return;
  uint32_t bytes = 0;
  bool readHere;
  {
    std::lock_guard lock(c->mu);
    for (int i = 0; i < count && c->unackedCount > 0; ++i) bytes += c->giveCredit();
    readHere = std::exchange(c->starved, false) && c->beginRead();
    if (!readHere) c->rearm(ep.get());
  }
  acknowledged(bytes);
  if (!readHere) return;
  // Each read but the last holds on to the token while whole chunks come.
  for (int left = count; readChunk(c, left > 1) && left > 1; --left) {
  }
}

// Reads one chunk on the calling thread, which holds the connection's reading token, and posts it
// under a credit; at the program's end or a failure the connection ends. True when a whole chunk
// was posted and another may be read: with holdOn the caller then still holds the token (and a
// credit is left for it), else the token is given back.
bool Manager::readChunk(const std::shared_ptr<conn>& c, bool holdOn) {
  // On the stack: a hook that acknowledges from inside the post may have another connection read
  // on this thread before the post returns.
  char buf[chunkSize];
  // At the window's bound nothing is read here: the loop, watching the socket again, parks it.
  const ssize_t n = inFlight.load() < maxInFlightBytes ? c->receiveNow(buf, sizeof buf) : -2;
  if (n == 0 || n == -1) {
    {
      std::lock_guard lock(c->mu);
      c->reading = false;
    }
    closeConn(c, Notify::on);
    return false;
  }
  bool begun = false;
  if (n > 0) {
    std::lock_guard lock(c->mu);
    begun = c->beginPost(static_cast<uint32_t>(n), inFlight);
  }
  // Bytes read while the connection ended are dropped.
  if (begun) postData(c->id, std::string_view(buf, static_cast<size_t>(n)));
  const bool whole = begun && static_cast<size_t>(n) == chunkSize;
  bool owed = false, more;
  {
    std::lock_guard lock(c->mu);
    if (begun) owed = c->endPostUnderLock();
    more = holdOn && whole && !c->done && c->credits() > 0;
    if (!more) c->endRead(whole, ep.get());
  }
  if (owed) post(closeMessage(c->id));
  return holdOn ? more : whole;
}

void Manager::ConnClosed(const std::string& connID) {
  if (auto c = get(connID)) closeConn(c, Notify::off);
}

void Manager::Data(const std::string& connID, std::string_view base64Text) {
  auto c = get(connID);
  if (!c) return;
  auto bytes = core::base64::decode(base64Text);
  if (!bytes) {
    closeConn(c, Notify::off);
    return;
  }
  if (!bytes->empty()) fromPage(c, std::move(*bytes));
}

// Bytes the page sends while nothing waits before them go to the socket at once, as far as it
// takes them without waiting: a chunk then costs no wake-up of the loop, which on a round trip
// through the tunnel is one of the few hops it has. The rest waits at the head of the queue, before
// whatever another caller queued while these were being sent; the loop writes the queue in order.
void Manager::fromPage(const std::shared_ptr<conn>& c, std::string bytes) {
  size_t sent = 0;
  bool failed = false, overrun = false;
  std::unique_lock lock(c->mu);
  if (c->closed) return;
  if (!c->sending && c->queue.empty()) {
    c->sending = true;
    lock.unlock();
    const ssize_t n = c->sendNow(bytes);
    failed = n < 0;
    sent = n > 0 ? static_cast<size_t>(n) : 0;
    lock.lock();
    c->sending = false;
    if (!failed && sent < bytes.size() && !c->closed) {
      const size_t rest = bytes.size() - sent;
      overrun = rest > maxQueuedBytes - c->queued;
      if (!overrun) {
        c->queued += rest;
        c->queue.push_front(sent ? bytes.substr(sent) : std::move(bytes));
        c->frontSent = 0;
      }
    }
  } else if (bytes.size() > maxQueuedBytes - c->queued) {
    overrun = true;
  } else {
    c->queued += bytes.size();
    c->queue.push_back(std::move(bytes));
  }
  c->rearm(ep.get());
  lock.unlock();
  if (overrun) {
    logger().warn("túnel: cola llena, conexión cerrada",
                  {{"conn", c->id}, {"local", c->t->LocalPort}, {"bytes", maxQueuedBytes}});
  }
  if (failed || overrun) closeConn(c, Notify::on);
}

}  // namespace desktunnel
