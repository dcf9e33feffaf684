// Tunnels at scale: thousands of connections opened at once through one tunnel all echo and all get
// their close on the manager's fixed threads, a burst that fills the window's in-flight bound
// leaves nothing behind in the manager's accounting once it is drained, and connections that end
// while the window is at its bound give their sockets back.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <deque>
#include <thread>

#include "core/budget.h"
#include "core/unique_fd.h"
#include "desktunnel/loopback.h"
#include "support/process_state.h"

namespace {

using namespace tunneltest;
using testsupport::waitUntil;

// Raised before main, so before the descriptor budget takes its size: the soft limit at the hard
// one, as the host's start-up does.
const rlim_t descriptorLimit = [] {
  rlimit l{};
  getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  setrlimit(RLIMIT_NOFILE, &l);
  getrlimit(RLIMIT_NOFILE, &l);
  return l.rlim_cur;
}();

// A page on a thread of its own, as the host's main thread is: it answers each "tcp-open" with
// its ready answer, and, while it echoes, sends every chunk back and acknowledges it. It keeps
// counts, not the messages.
class EchoPage {
 public:
  explicit EchoPage(bool acking = true) : acking_(acking) {
    m->Log = keptLogger(core::Logger::discarding());
    m->Post = [this](const Message& msg) {
      {
        std::lock_guard lock(mu_);
        inbox_.push_back(msg);
      }
      cv_.notify_one();
    };
  }
  ~EchoPage() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    th_.join();
    m->End();
  }

  // From now on every chunk held back is acknowledged, and those that come later at once.
  void startAcking() {
    {
      std::lock_guard lock(mu_);
      acking_ = true;
    }
    cv_.notify_one();
  }

  // Opens the tunnel; its local port, 0 when none was announced.
  int open() {
    m->Open("t", "other", 22, "", "");
    waitUntil([&] { return port.load() != 0; });
    return port.load();
  }

  std::shared_ptr<desktunnel::Manager> m = std::make_shared<desktunnel::Manager>();
  std::atomic<int> port{0};
  std::atomic<size_t> opens{0}, closes{0}, bytes{0};

 private:
  void run() {
    std::vector<std::string> held;
    for (;;) {
      Message msg;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !inbox_.empty() || (acking_ && !held.empty()); });
        if (stop_) return;
        if (acking_ && !held.empty()) {
          auto ids = std::move(held);
          held.clear();
          lock.unlock();
          for (const auto& id : ids) m->Ack(id);
          continue;
        }
        msg = std::move(inbox_.front());
        inbox_.pop_front();
      }
      const std::string t = msg.value("t", ""), id = msg.value("conn", "");
      if (t == "tunnel-listening") {
        port = msg.value("local", 0);
      } else if (t == "tcp-open") {
        m->Ready(id);
        ++opens;
      } else if (t == "tcp-close") {
        ++closes;
      } else if (t == "tcp-data") {
        const std::string data = msg.value("data", "");
        bytes += core::base64::decode(data).value_or("").size();
        m->Data(id, data);
        std::lock_guard lock(mu_);
        if (acking_) m->Ack(id);
        else held.push_back(id);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> inbox_;
  bool acking_;
  bool stop_ = false;
  std::thread th_{[this] { run(); }};
};

// Reads from every socket until each has `want` more bytes and, when `toEnd`, its end; false when
// that does not come in time.
bool readAll(std::vector<core::UniqueFd>& fds, size_t want, bool toEnd) {
  std::vector<size_t> got(fds.size(), 0);
  std::vector<bool> ended(fds.size(), false);
  std::vector<pollfd> p(fds.size());
  char buf[65536];
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    size_t waiting = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
      const bool done = got[i] >= want && (!toEnd || ended[i]);
      p[i] = {done ? -1 : fds[i].get(), POLLIN, 0};
      waiting += !done;
    }
    if (waiting == 0) return true;
    if (::poll(p.data(), p.size(), 1000) < 0) return false;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(fds[i].get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got[i] += static_cast<size_t>(n);
      else if (n == 0) ended[i] = true;
    }
  }
  return false;
}

TEST(TunnelScale, ThousandsOfConnectionsAtOnceOnFixedThreads) {
  constexpr size_t connections = 4000, each = 1000;
  // Both ends of every connection live in this process, and a few hundred more descriptors.
  if (descriptorLimit < 2 * connections + 500)
    GTEST_SKIP() << "the hard descriptor limit, " << descriptorLimit << ", is too low for " << connections
                 << " connections";
  const int idle = testsupport::idleThreadCount();
  EchoPage page;
  const int port = page.open();
  ASSERT_GT(port, 0);
  std::vector<core::UniqueFd> clients;
  for (size_t i = 0; i < connections; ++i) {
    clients.emplace_back(dial(port));
    ASSERT_TRUE(clients.back()) << "connection " << i;
  }
  for (auto& c : clients) ASSERT_TRUE(sendAll(c.get(), pattern(each, static_cast<unsigned>(c.get()))));
  EXPECT_TRUE(readAll(clients, each, false)) << "every connection echoes";
  EXPECT_EQ(page.opens.load(), connections);
  // The page's thread and the manager's loop, and a request task at most.
  EXPECT_LE(testsupport::threadCount(), idle + 3) << "threads grow with the connections";
  for (auto& c : clients) ::shutdown(c.get(), SHUT_WR);
  EXPECT_TRUE(readAll(clients, 0, true)) << "every connection is closed from the host";
  EXPECT_TRUE(waitUntil([&] { return page.closes.load() == connections; }, 30s)) << page.closes.load();
  EXPECT_EQ(page.m->Queued(), 0u);
  EXPECT_EQ(page.m->InFlight(), 0u);
}

// `n` local programs on the tunnel at `port`, each sending `each` bytes of its own pattern on a
// thread of its own; their sockets are shut and their threads joined at the end, however the test
// ends.
struct Senders {
  Senders(int port, size_t n, size_t each) {
    for (size_t i = 0; i < n; ++i) clients.emplace_back(dial(port));
    for (auto& c : clients)
      threads.emplace_back([fd = c.get(), each] { sendAll(fd, pattern(each, static_cast<unsigned>(fd))); });
  }
  ~Senders() {
    for (auto& c : clients) ::shutdown(c.get(), SHUT_RDWR);
    for (auto& t : threads) t.join();
  }
  Senders(const Senders&) = delete;
  Senders& operator=(const Senders&) = delete;

  std::vector<core::UniqueFd> clients;
  std::vector<std::thread> threads;
};

// Each connection's 16 credits would let 200 connections put 100 MiB in flight: the window holds
// them at its bound until the page acknowledges, and once everything is carried nothing is left
// counted.
TEST(TunnelScale, ABurstStaysWithinTheWindowAndIsReleased) {
  constexpr size_t connections = 200, each = size_t{512} << 10;
  EchoPage page(false);
  const int port = page.open();
  ASSERT_GT(port, 0);
  Senders burst(port, connections, each);
  // The window fills up to its bound, and no further while nothing is acknowledged: once every
  // thread sleeps (the loop has nothing it may read), what is in flight is still at the bound.
  ASSERT_TRUE(waitUntil([&] { return page.m->InFlight() + desktunnel::chunkSize > desktunnel::maxInFlightBytes; }, 60s))
      << page.m->InFlight();
  EXPECT_TRUE(waitUntil([] { return testsupport::othersAsleep(); }));
  EXPECT_LE(page.m->InFlight(), desktunnel::maxInFlightBytes + 2 * desktunnel::chunkSize);
  page.startAcking();
  EXPECT_TRUE(readAll(burst.clients, each, false)) << "every byte comes back";
  EXPECT_TRUE(waitUntil([&] { return page.m->InFlight() == 0 && page.m->Queued() == 0; }))
      << page.m->InFlight() << " bytes in flight, " << page.m->Queued() << " queued";
  EXPECT_EQ(page.bytes.load(), connections * each);
}

// Connections that come and go while the window is at its bound are parked and end there: each
// gives its socket and its place in the descriptor budget back at its end, not with the window.
TEST(TunnelScale, ConnectionsEndedWhileParkedLetTheirSocketsGo) {
  // Enough connections to fill the window even when reads come short of whole chunks, each
  // offering more than its credits let through.
  constexpr size_t window = desktunnel::sendCredits * desktunnel::chunkSize;
  constexpr size_t filling = desktunnel::maxInFlightBytes / window * 5 / 4, each = 2 * window, passing = 50;
  EchoPage page(false);
  const int port = page.open();
  ASSERT_GT(port, 0);
  const Senders fillers(port, filling, each);
  ASSERT_TRUE(waitUntil([&] { return page.m->InFlight() >= desktunnel::maxInFlightBytes; }, 60s)) << page.m->InFlight();
  const size_t taken = core::descriptorsTaken();
  for (size_t i = 0; i < passing; ++i) {
    core::UniqueFd c(dial(port));
    ASSERT_TRUE(c);
    ASSERT_TRUE(waitUntil([&] { return page.opens.load() == filling + i + 1; }));
  }
  EXPECT_TRUE(waitUntil([&] { return page.closes.load() == passing; })) << page.closes.load();
  EXPECT_TRUE(waitUntil([&] { return core::descriptorsTaken() == taken; }))
      << core::descriptorsTaken() - taken << " descriptors still held by ended connections";
  EXPECT_GE(page.m->InFlight(), desktunnel::maxInFlightBytes) << "the window stayed at its bound";
}

}  // namespace
