// Carrying one connection: the page's first ready answer posts what the local program sent before
// it, then the reader posts what it sends, paced by credits; the writer drains the page's queue
// into the socket; closeConn ends it once.
#include "desktunnel/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/base64.h"

namespace desktunnel {

core::Result<std::shared_ptr<Listener>> Listener::listenLoopback() {
  // Two places: the listening socket, and the descriptor the kernel sets aside for the next
  // connection as soon as the accept task waits for one.
  auto slot = core::takeDescriptors(2);
  if (!slot) return core::fail(slot.error());
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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

core::UniqueFd Listener::accept() {
  for (;;) {
    core::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (c) return c;
    // A connection reset while it waited in the backlog is not the listener's failure.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return {};
  }
}

void Listener::stop() {
  if (!stopped_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
}

ssize_t conn::receive(char* buf, size_t n) const {
  for (;;) {
    const ssize_t got = ::recv(c.get(), buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

size_t conn::receiveNow(char* buf, size_t n) const {
  for (;;) {
    const ssize_t got = ::recv(c.get(), buf, n, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    return got > 0 ? static_cast<size_t>(got) : 0;
  }
}

bool conn::sendAll(std::string_view b) const {
  while (!b.empty()) {
    ssize_t n = ::send(c.get(), b.data(), b.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

ssize_t conn::sendNow(std::string_view b) const {
  for (;;) {
    const ssize_t n = ::send(c.get(), b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return 0;
    return n;
  }
}

bool conn::beginDirectSend() {
  std::lock_guard lock(qmu);
  if (closed || sending || !queue.empty()) return false;
  sending = true;
  return true;
}

void conn::endDirectSend() {
  std::lock_guard lock(qmu);
  sending = false;
}

void conn::shutdown() const { ::shutdown(c.get(), SHUT_RDWR); }

bool conn::firstAnswer() {
  std::lock_guard lock(smu);
  if (done || answered) return false;
  answered = true;
  return true;
}

bool conn::waitReady() {
  std::unique_lock lock(smu);
  scond.wait(lock, [&] { return ready || done; });
  return !done;
}

bool conn::beginPost() {
  std::unique_lock lock(smu);
  scond.wait(lock, [&] { return credits > 0 || done; });
  if (done) return false;
  --credits;
  posting = true;
  return true;
}

bool conn::endPost() {
  std::lock_guard lock(smu);
  posting = false;
  return closeOwed;
}

bool conn::leaveCloseToPoster() {
  std::lock_guard lock(smu);
  closeOwed = posting;
  return closeOwed;
}

void conn::giveCredit() {
  {
    std::lock_guard lock(smu);
    if (credits >= sendCredits) return;
    ++credits;
  }
  scond.notify_all();
}

void conn::openReady() {
  {
    std::lock_guard lock(smu);
    if (ready) return;
    ready = true;
  }
  scond.notify_all();
}

void conn::openDone() {
  {
    std::lock_guard lock(smu);
    done = true;
  }
  scond.notify_all();
}

namespace {

Message closeMessage(const std::string& connID) { return Message{{"t", "tcp-close"}, {"conn", connID}}; }

}  // namespace

void Manager::postData(const std::string& connID, std::string_view bytes) const {
  if (PostData) {
    PostData(connID, bytes);
    return;
  }
  post(Message{{"t", "tcp-data"}, {"conn", connID}, {"data", core::base64::encode(bytes)}});
}

void Manager::reader(const std::shared_ptr<conn>& c) {
  if (!c->waitReady()) return;
  std::vector<char> buf(chunkSize);
  for (;;) {
    const ssize_t n = c->receive(buf.data(), buf.size());
    if (n <= 0) {
      closeConn(c, Notify::on);
      return;
    }
    // Bytes read while the connection ends without a credit are dropped.
    if (!c->beginPost()) return;
    postData(c->id, std::string_view(buf.data(), static_cast<size_t>(n)));
    // Ended during the post (a tunnel closed from another task): the close follows the chunk.
    if (c->endPost()) {
      post(closeMessage(c->id));
      return;
    }
  }
}

void Manager::writer(const std::shared_ptr<conn>& c) {
  for (;;) {
    std::string chunk;
    {
      std::unique_lock lock(c->qmu);
      c->qcond.wait(lock, [&] { return !c->queue.empty() || c->closed; });
      if (c->queue.empty()) {
        lock.unlock();
        c->shutdown();
        return;
      }
      chunk = std::move(c->queue.front());
      c->queue.pop_front();
      c->queued -= chunk.size();
      c->sending = true;
    }
    const bool sent = c->sendAll(chunk);
    {
      std::lock_guard lock(c->qmu);
      c->sending = false;
    }
    if (!sent) {
      closeConn(c, Notify::on);
      return;
    }
  }
}

// Ends a connection once. With notify on the ending started on the host side: the socket is shut
// at once, what the page queued is dropped and the page is told. With notify off the page caused
// it: the writer still writes what is queued, then shuts the socket, and nothing is posted.
void Manager::closeConn(const std::shared_ptr<conn>& c, Notify n) {
  if (c->ended.exchange(true)) return;
  c->openDone();
  {
    std::lock_guard lock(c->qmu);
    c->closed = true;
    if (n == Notify::on) {
      c->queue.clear();
      c->queued = 0;
    }
  }
  c->qcond.notify_all();
  if (n == Notify::on) c->shutdown();
  {
    std::lock_guard lock(mu);
    conns.erase(c->id);
  }
  // No "tcp-data" may reach the page after its "tcp-close", and no lock is held while posting:
  // whoever is posting a chunk now posts the close after it.
  if (n == Notify::on && !c->leaveCloseToPoster()) post(closeMessage(c->id));
}

// The first "tcp-ready" posts, from the thread that handles it, what the local program sent before
// it, read without waiting: a new connection's first bytes then cost no wake-up of the reader,
// which a set-up through the tunnel would otherwise add to its round trips. The reader reads
// nothing before this is done; later answers change nothing.
void Manager::Ready(const std::string& connID) {
  auto c = get(connID);
  if (!c || !c->firstAnswer()) return;
  std::string early;
  early.resize_and_overwrite(chunkSize, [&](char* buf, size_t n) { return c->receiveNow(buf, n); });
  // The reader has taken no credit yet, so this one is there at once, unless the connection ended:
  // then the bytes are dropped, as the reader drops them.
  if (!early.empty() && c->beginPost()) {
    postData(c->id, early);
    if (c->endPost()) {
      post(closeMessage(c->id));  // ended during the post: the close follows the chunk
      return;
    }
  }
  c->openReady();
}

void Manager::Ack(const std::string& connID) {
  if (auto c = get(connID)) c->giveCredit();
}

void Manager::ConnClosed(const std::string& connID) {
  if (auto c = get(connID)) closeConn(c, Notify::off);
}

// Bytes the page sends while the writer is idle and nothing waits before them go to the socket at
// once, as far as it takes them without waiting: a chunk then costs no wake-up of the writer, which
// on a round trip through the tunnel is one of the few hops it has. The rest waits in the queue.
void Manager::Data(const std::string& connID, std::string_view base64Text) {
  auto c = get(connID);
  if (!c) return;
  auto bytes = core::base64::decode(base64Text);
  if (!bytes) {
    closeConn(c, Notify::off);
    return;
  }
  if (bytes->empty()) return;
  size_t sent = 0;
  bool failed = false;
  if (c->beginDirectSend()) {
    const ssize_t n = c->sendNow(*bytes);
    failed = n < 0;
    sent = n > 0 ? static_cast<size_t>(n) : 0;
    c->endDirectSend();
  }
  bool queued = false, overrun = false;
  if (!failed && sent < bytes->size()) {
    std::lock_guard lock(c->qmu);
    if (!c->closed) {
      const size_t rest = bytes->size() - sent;
      if (rest > maxQueuedBytes - c->queued) {
        overrun = true;
      } else {
        c->queued += rest;
        c->queue.push_back(sent ? bytes->substr(sent) : std::move(*bytes));
        queued = true;
      }
    }
  }
  if (queued) c->qcond.notify_one();
  if (overrun) {
    logger().warn("túnel: cola llena, conexión cerrada",
                  {{"conn", c->id}, {"local", c->t->LocalPort}, {"bytes", maxQueuedBytes}});
  }
  if (failed || overrun) closeConn(c, Notify::on);
}

}  // namespace desktunnel
