// The tunnel soak: ten rounds of 200 connections over five tunnels at once, random chunk sizes
// both ways, random close orders from both sides, some tunnels closed under live connections, and
// a page that withholds acks at random. Every byte must arrive in order, nothing may reach the
// page after the host closed a connection, and afterwards the process has as many threads and
// descriptors as before. It runs with the other tunnel tests, also under the sanitizers; alone:
//
//   build/default/tests/test_desktunnel --gtest_filter='*Soak*'
//
// (or from build/asan-ubsan or build/tsan).
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "loopback.h"
#include "support/process_state.h"

namespace {

using namespace tunneltest;

int entriesOf(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}
int descriptors() { return entriesOf("/proc/self/fd"); }

// How a connection ends.
enum class Ending {
  clientAtEnd,   // the client has sent and read everything, then closes
  pageAtEnd,     // the page has sent and read everything, then sends "tcp-close"
  clientEarly,   // the client closes half-way through its bytes
  pageEarly,     // the page sends "tcp-close" half-way through its bytes
  tunnelClosed,  // the page closes the whole tunnel while the connection carries data
};

// One local client and what each side sent and got. The client's stream begins with its number,
// so the page can tell which connection is whose.
struct Client {
  int index = 0;
  int tunnel = 0;
  Ending how = Ending::clientAtEnd;
  size_t clientBytes = 0, pageBytes = 0;  // how much each side means to send
  std::string clientStream, pageStream;   // the bytes each side sends, in full

  std::mutex mu;
  size_t clientSent = 0;    // client bytes handed to the socket
  size_t pageSent = 0;      // page bytes handed to Data
  std::string pageGot;      // host-to-page bytes, in order
  std::string clientGot;    // page-to-host bytes the client read
  bool hostClosed = false;  // "tcp-close" reached the page
  bool pageClosed = false;  // the page sent "tcp-close" (or closed the tunnel)
  std::string conn;         // the connection id, once the first bytes told it
  bool localDone = false;   // the client has closed its socket
  std::vector<std::string> faults;
};

class Soak {
 public:
  explicit Soak(unsigned seed) : rng_(seed) {}

  void run() {
    m_ = std::make_shared<desktunnel::Manager>();
    m_->Post = [this](const Message& msg) {
      {
        std::lock_guard lock(qmu_);
        inbox_.push_back(msg);
      }
      qcond_.notify_one();
    };
    static core::Logger* quiet = keptLogger(core::Logger::discarding());
    m_->Log = quiet;
    for (int t = 0; t < nTunnels; ++t) {
      m_->Open("t" + std::to_string(t), "other", 3389, "", "");
      ports_[t] = take("tunnel-listening").value("local", 0);
    }

    for (int i = 0; i < nClients; ++i) {
      auto c = std::make_unique<Client>();
      c->index = i;
      c->tunnel = i % nTunnels;
      c->how = static_cast<Ending>(std::uniform_int_distribution<int>(0, 4)(rng_));
      // The whole tunnel goes only from its own page, so one tunnel carries every such ending.
      if (c->how == Ending::tunnelClosed) c->tunnel = nTunnels - 1;
      if (c->tunnel == nTunnels - 1) c->how = Ending::tunnelClosed;
      c->clientBytes = 4 + std::uniform_int_distribution<size_t>(0, 192 << 10)(rng_);
      c->pageBytes = std::uniform_int_distribution<size_t>(0, 192 << 10)(rng_);
      c->clientStream =
          std::string(reinterpret_cast<const char*>(&c->index), 4) + pattern(c->clientBytes - 4, 2 * i + 1);
      c->pageStream = pattern(c->pageBytes, 2 * i + 2);
      clients_.push_back(std::move(c));
    }
    std::vector<std::thread> local;
    for (auto& c : clients_) local.emplace_back([this, &c] { drive(*c); });
    page();
    for (auto& t : local) t.join();
    m_->CloseAll();
  }

  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::string> faults_;
  size_t hostToPage = 0, pageToHost = 0, acksWithheld = 0;

 private:
  static constexpr int nTunnels = 5, nClients = 200;

  // The next message of a kind, from the page's inbox (only used before the clients start).
  Message take(const std::string& t) {
    std::unique_lock lock(qmu_);
    qcond_.wait(lock, [&] { return !inbox_.empty(); });
    Message msg = inbox_.front();
    inbox_.pop_front();
    EXPECT_EQ(msg.value("t", ""), t) << msg.dump();
    return msg;
  }

  size_t randomChunk(std::mt19937& rng, size_t left) {
    return std::min(left, std::uniform_int_distribution<size_t>(1, 48 << 10)(rng));
  }

  // The local program: sends its stream in random chunks while reading what the page sends, and
  // ends the way its case says.
  void drive(Client& c) {
    std::mt19937 rng(c.index * 7919u + 1);
    const int fd = dial(ports_[c.tunnel]);
    if (fd < 0) {
      std::lock_guard lock(c.mu);
      c.faults.push_back("connect failed");
      return;
    }
    const size_t sendUpTo = c.how == Ending::clientEarly ? c.clientBytes / 2 : c.clientBytes;
    size_t sent = 0;
    bool eof = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (sent < sendUpTo) {
        const size_t n = randomChunk(rng, sendUpTo - sent);
        {
          std::lock_guard lock(c.mu);
          c.clientSent = sent + n;  // before the bytes can reach the page
        }
        if (!sendAll(fd, std::string_view(c.clientStream).substr(sent, n))) break;
        sent += n;
      }
      std::string got = readSome(fd, 64 << 10, &eof, sent < sendUpTo ? 1ms : 50ms);
      {
        std::lock_guard lock(c.mu);
        c.clientGot += got;
      }
      if (eof) break;
      if (sent == sendUpTo && c.how == Ending::clientEarly) break;
      if (sent == sendUpTo && c.how == Ending::clientAtEnd) {
        std::lock_guard lock(c.mu);
        if (c.clientGot.size() == c.pageBytes) break;
      }
    }
    ::close(fd);
    std::lock_guard lock(c.mu);
    c.localDone = true;
    const std::string_view got = c.clientGot;
    if (got != std::string_view(c.pageStream).substr(0, got.size()))
      c.faults.push_back("page bytes out of order at the local client");
    // The page's bytes are written before the socket closes, also after the page's "tcp-close".
    if ((c.how == Ending::pageAtEnd || c.how == Ending::pageEarly) && got.size() != c.pageSent)
      c.faults.push_back("local client got " + std::to_string(got.size()) + " of the " + std::to_string(c.pageSent) +
                         " bytes the page sent before closing");
    if ((c.how == Ending::pageAtEnd || c.how == Ending::pageEarly) && !eof)
      c.faults.push_back("no end of stream after the page closed");
  }

  // The page, on one thread as the host's main thread would run it: answers "tcp-open" with
  // "tcp-ready", checks and acknowledges "tcp-data" (holding some acks back for a while), sends
  // its own stream and closes as each case says.
  void page() {
    std::mt19937 rng(99);
    std::map<std::string, Client*> byConn;
    std::map<std::string, std::string> pending;  // bytes of connections not yet told apart
    std::vector<std::string> withheld;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    size_t finished = 0;
    while (finished < clients_.size() && std::chrono::steady_clock::now() < deadline) {
      std::deque<Message> batch;
      {
        std::unique_lock lock(qmu_);
        qcond_.wait_for(lock, 2ms, [&] { return !inbox_.empty(); });
        batch.swap(inbox_);
      }
      for (const Message& msg : batch) {
        const std::string t = msg.value("t", "");
        const std::string id = msg.value("conn", "");
        if (t == "tcp-open") {
          m_->Ready(id);
          continue;
        }
        Client* c = byConn.count(id) ? byConn[id] : nullptr;
        if (t == "tcp-close") {
          if (!c) {
            pending.erase(id);  // a client that closed before its number arrived
            continue;
          }
          std::lock_guard lock(c->mu);
          if (c->hostClosed) c->faults.push_back("second tcp-close");
          if (c->pageClosed && c->how != Ending::tunnelClosed) c->faults.push_back("tcp-close after the page's own");
          c->hostClosed = true;
          // A client that read everything before closing leaves nothing unsent behind.
          if (c->how == Ending::clientAtEnd && c->pageGot.size() != c->clientBytes)
            c->faults.push_back("page got " + std::to_string(c->pageGot.size()) + " of " +
                                std::to_string(c->clientBytes) + " bytes before tcp-close");
          continue;
        }
        if (t != "tcp-data") continue;
        const std::string bytes = core::base64::decode(msg.value("data", "")).value_or("?");
        hostToPage += bytes.size();
        if (!c) {
          std::string& p = pending[id];
          p += bytes;
          if (p.size() < 4) {
            withhold(rng, withheld, id);
            continue;
          }
          int index;
          std::memcpy(&index, p.data(), 4);
          c = clients_.at(static_cast<size_t>(index)).get();
          byConn[id] = c;
          std::lock_guard lock(c->mu);
          c->conn = id;
          c->pageGot = p;
          pending.erase(id);
        } else {
          std::lock_guard lock(c->mu);
          if (c->hostClosed) c->faults.push_back("tcp-data after the host's tcp-close");
          c->pageGot += bytes;
        }
        {
          std::lock_guard lock(c->mu);
          if (c->pageGot.size() > c->clientSent ||
              std::string_view(c->pageGot) != std::string_view(c->clientStream).substr(0, c->pageGot.size()))
            c->faults.push_back("client bytes out of order at the page");
        }
        withhold(rng, withheld, id);
      }

      // Acks held back go out at random, so credits run dry now and then.
      std::shuffle(withheld.begin(), withheld.end(), rng);
      const size_t release = withheld.size() * std::uniform_int_distribution<size_t>(0, 4)(rng) / 4;
      for (size_t k = 0; k < release; ++k) m_->Ack(withheld[k]);
      acksWithheld += withheld.size() - release;
      withheld.erase(withheld.begin(), withheld.begin() + static_cast<std::ptrdiff_t>(release));

      for (auto& [id, c] : byConn) step(rng, *c);
      closeTunnelWhenHalfWay();
      finished = 0;
      for (auto& c : clients_) {
        std::lock_guard lock(c->mu);
        finished += c->localDone && (c->conn.empty() || c->hostClosed || c->pageClosed);
      }
    }
    if (finished < clients_.size()) faults_.push_back("the soak did not finish in time");
  }

  void withhold(std::mt19937& rng, std::vector<std::string>& withheld, const std::string& id) {
    if (std::bernoulli_distribution(0.5)(rng)) withheld.push_back(id);
    else m_->Ack(id);
  }

  // One turn of the page for a connection: send some of its bytes, close when its case says.
  void step(std::mt19937& rng, Client& c) {
    std::unique_lock lock(c.mu);
    if (c.pageClosed || c.hostClosed) return;
    const bool early = c.how == Ending::pageEarly || c.how == Ending::tunnelClosed;
    const size_t sendUpTo = early ? c.pageBytes / 2 : c.pageBytes;
    if (c.pageSent < sendUpTo) {
      const size_t n = randomChunk(rng, sendUpTo - c.pageSent);
      const std::string data = core::base64::encode(std::string_view(c.pageStream).substr(c.pageSent, n));
      c.pageSent += n;
      pageToHost += n;
      lock.unlock();
      m_->Data(c.conn, data);
      return;
    }
    if (c.how == Ending::pageEarly || (c.how == Ending::pageAtEnd && c.pageGot.size() == c.clientBytes)) {
      c.pageClosed = true;
      lock.unlock();
      m_->ConnClosed(c.conn);
    }
  }

  // The last tunnel is closed by its page once every one of its clients is connected and half-way
  // through its bytes; the host then ends each of those connections with "tcp-close".
  void closeTunnelWhenHalfWay() {
    if (tunnelClosed_) return;
    for (auto& c : clients_) {
      if (c->how != Ending::tunnelClosed) continue;
      std::lock_guard lock(c->mu);
      if (c->conn.empty() || c->pageGot.size() < c->clientBytes / 2 || c->pageSent < c->pageBytes / 2) return;
    }
    tunnelClosed_ = true;
    m_->Close("t" + std::to_string(nTunnels - 1));
  }

  std::mt19937 rng_;
  std::shared_ptr<desktunnel::Manager> m_;
  int ports_[nTunnels] = {};
  bool tunnelClosed_ = false;
  std::mutex qmu_;
  std::condition_variable qcond_;
  std::deque<Message> inbox_;
};

TEST(TunnelSoak, TwoHundredConnections) {
  const int threadsBefore = testsupport::idleThreadCount(), descriptorsBefore = descriptors();
  const auto start = std::chrono::steady_clock::now();
  size_t hostToPage = 0, pageToHost = 0, withheld = 0;
  int endings[5] = {};
  constexpr int rounds = 10;
  for (int round = 0; round < rounds; ++round) {
    Soak soak(20261231 + round);
    soak.run();
    for (const auto& f : soak.faults_) ADD_FAILURE() << "round " << round << ": " << f;
    for (const auto& c : soak.clients_) {
      ++endings[static_cast<int>(c->how)];
      for (const auto& f : c->faults)
        ADD_FAILURE() << "round " << round << ", client " << c->index << " (" << c->conn << "): " << f;
    }
    hostToPage += soak.hostToPage;
    pageToHost += soak.pageToHost;
    withheld += soak.acksWithheld;
  }
  // The manager's tasks end on their own once every connection and listener is gone.
  for (int i = 0; i < 500 && (testsupport::threadCount() != threadsBefore || descriptors() != descriptorsBefore); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(testsupport::threadCount(), threadsBefore);
  EXPECT_EQ(descriptors(), descriptorsBefore);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "soak: %d rounds of 200 connections (endings: %d client, %d page, %d client early, %d page early, "
      "%d tunnel closed), %zu bytes to the page, %zu from it, %zu acks held back a turn, %.1f s\n",
      rounds, endings[0], endings[1], endings[2], endings[3], endings[4], hostToPage, pageToHost, withheld, secs);
}

}  // namespace
