// The tunnel manager over real loopback sockets, with a recording page.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/unique_fd.h"
#include "desktunnel/loopback.h"
#include "support/process_state.h"
#include "support/temp_home.h"

namespace {

using namespace tunneltest;
using desktunnel::Manager;
using desktunnel::Tunnel;

using testsupport::idleThreadCount;
using testsupport::threadCount;
using testsupport::waitUntil;

struct Launches {
  std::mutex mu;
  std::vector<Tunnel> got;
  std::vector<Tunnel> all() {
    std::lock_guard lock(mu);
    return got;
  }
};

// Waits until the peer of a client that shut its sending side down has taken every byte and the
// end (the client's socket is then in FIN_WAIT2); false when that does not come.
bool peerHasAll(int fd) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_FIN_WAIT2) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A page answer that acknowledges every delivery (weakly held: the manager holds the page).
std::function<void(const Message&)> acker(const std::shared_ptr<Manager>& m) {
  return [w = std::weak_ptr<Manager>(m)](const Message& msg) {
    if (auto m = w.lock(); m && msg.value("t", "") == "tcp-data") m->Ack(msg.value("conn", ""));
  };
}

// One viewer's tunnels in a test: the recording page, its manager and the local clients the test
// connects. Its end closes every tunnel of the manager and waits until its tasks have let it go,
// then closes every client, so a test that stops at a failed assertion leaves no task, socket or
// descriptor behind, and the next one starts from an idle process.
struct Viewer {
  std::shared_ptr<Page> p = std::make_shared<Page>();
  std::shared_ptr<Manager> m = newManager(p);
  std::vector<core::UniqueFd> clients;

  Viewer() = default;
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;
  ~Viewer() {
    // End closes every tunnel and joins the manager's tasks, so the next test starts from an idle
    // process; nothing else may hold the manager then.
    m->End();
    const std::weak_ptr<Manager> gone = std::exchange(m, nullptr);
    EXPECT_TRUE(waitUntil([&] { return gone.expired(); })) << "tunnel tasks still running after End";
  }

  // Opens a tunnel and returns its local port (0 when none was announced).
  int open(const std::string& id, const std::string& kind = "other") {
    m->Open(id, kind, 3389, "", "");
    return p->waitFor("tunnel-listening", 1, "id", id).value("local", 0);
  }
  // Keeps a client descriptor until the end (-1 is kept as nothing); returns it.
  int keep(int fd) {
    if (fd >= 0) clients.emplace_back(fd);
    return fd;
  }
  // A client connected to the port and kept, or -1.
  int dial(int port) { return keep(tunneltest::dial(port)); }
  // Connects a client and returns it with the connection id the page was told.
  std::pair<int, std::string> connect(int port, size_t nth) {
    int fd = dial(port);
    std::string id = p->waitFor("tcp-open", nth).value("conn", "");
    return {fd, id};
  }
  // Closes a kept client before the end.
  void close(int fd) {
    std::erase_if(clients, [fd](const core::UniqueFd& c) { return c.get() == fd; });
  }
};

TEST(TunnelOpen, PortsKindsAndLaunch) {
  struct Case {
    int64_t port;
    std::string kind;
    bool opens, launches;
  };
  const Case cases[] = {
      {0, "rdp", false, false},     {1, "rdp", true, true},    {65535, "ssh", true, true},
      {65536, "rdp", false, false}, {-1, "rdp", false, false}, {int64_t{1} << 32 | 22, "ssh", false, false},
      {22, "other", true, false},   {22, "RDP", true, true},
  };
  for (const auto& c : cases) {
    Viewer v;
    auto seen = std::make_shared<Launches>();
    v.m->Launch = [seen](const Tunnel& t) {
      std::lock_guard lock(seen->mu);
      seen->got.push_back(t);
      return core::Status{};
    };
    v.m->Open("t1", c.kind, c.port, "ana", "Servidor");
    auto msgs = v.p->snapshot();
    ASSERT_EQ(msgs.size(), 1u) << "port " << c.port;
    if (c.opens) {
      EXPECT_EQ(msgs[0].value("t", ""), "tunnel-listening") << "port " << c.port;
      EXPECT_EQ(msgs[0].value("id", ""), "t1");
      const int local = msgs[0].value("local", 0);
      EXPECT_GT(local, 0);
      int fd = v.dial(local);
      EXPECT_GE(fd, 0) << "listener on " << local;
      v.p->waitFor("tcp-open");
      v.close(fd);
    } else {
      EXPECT_EQ(msgs[0], (Message{{"t", "tunnel-error"}, {"id", "t1"}, {"text", "puerto no válido"}})) << c.port;
    }
    auto got = seen->all();
    ASSERT_EQ(got.size(), c.launches ? 1u : 0u) << "port " << c.port << " kind " << c.kind;
    if (c.launches) {
      EXPECT_EQ(got[0].ID, "t1");
      EXPECT_EQ(got[0].Kind, c.kind);
      EXPECT_EQ(got[0].RemotePort, c.port);
      EXPECT_EQ(got[0].LocalPort, msgs[0].value("local", 0));
      EXPECT_EQ(got[0].User, "ana");
      EXPECT_EQ(got[0].Name, "Servidor");
      EXPECT_EQ(got[0].Addr(), "127.0.0.1:" + std::to_string(got[0].LocalPort));
    }
    v.m->CloseAll();
  }
}

TEST(TunnelOpen, ReopenAndLaunchFailure) {
  Viewer v;
  auto seen = std::make_shared<Launches>();
  v.m->Launch = [seen](const Tunnel& t) {
    std::lock_guard lock(seen->mu);
    seen->got.push_back(t);
    return core::Status(core::Error("sin cliente"));
  };
  v.m->Open("a", "ssh", 22, "ana", "Uno");
  v.m->Open("a", "rdp", 3389, "otro", "Dos");
  v.m->Relaunch("a");
  v.m->Relaunch("desconocido");
  auto listening = v.p->of("tunnel-listening");
  ASSERT_EQ(listening.size(), 2u);
  EXPECT_EQ(listening[0], listening[1]);
  // Every launch used the first open's values and each failure reached the page.
  auto got = seen->all();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& t : got) EXPECT_EQ(t.Kind + t.User + t.Name + std::to_string(t.RemotePort), "sshanaUno22");
  auto errors = v.p->of("tunnel-error");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[2], (Message{{"t", "tunnel-error"}, {"id", "a"}, {"text", "sin cliente"}}));
  // The tunnel stays open after a failed launch.
  int fd = v.dial(listening[0].value("local", 0));
  EXPECT_GE(fd, 0);
  v.p->waitFor("tcp-open");
  v.close(fd);
  v.m->CloseAll();
}

TEST(TunnelOpen, ConcurrentOpensShareOneListener) {
  Viewer v;
  std::vector<std::thread> opens;
  for (int i = 0; i < 8; ++i) opens.emplace_back([m = v.m] { m->Open("a", "other", 22, "", ""); });
  for (auto& t : opens) t.join();
  auto listening = v.p->of("tunnel-listening");
  ASSERT_EQ(listening.size(), 8u);
  for (const auto& msg : listening) EXPECT_EQ(msg, listening[0]);
  v.m->CloseAll();
  EXPECT_FALSE(tunneltest::listening(listening[0].value("local", 0)));
}

TEST(TunnelOpen, OpenAfterTheWindowClosedLeavesNoListener) {
  Viewer v;
  const int before = v.open("a");
  ASSERT_TRUE(tunneltest::listening(before));
  v.m->CloseAll();
  v.m->Open("b", "other", 22, "", "");
  EXPECT_FALSE(tunneltest::listening(before));
  EXPECT_TRUE(v.p->of("tunnel-listening", "id", "b").empty()) << "nothing opens once the window is gone";
}

TEST(TunnelConn, IDsAcrossTunnelsAndRejectedPeers) {
  Viewer v;
  testsupport::TempHome home;
  const std::string logPath = home.path() + "/t.log";
  v.m->Log = keptLogger(core::Logger::openFile(logPath));
  std::atomic<int> calls{0};
  // The third connection is turned away: nothing is posted and the id sequence is not used.
  v.m->Allow = [&calls](int) { return ++calls != 3; };
  const int a = v.open("a"), b = v.open("b");
  auto [f1, c1] = v.connect(a, 1);
  auto [f2, c2] = v.connect(b, 2);
  int rejected = v.dial(a);
  bool eof = false;
  readToEnd(rejected, &eof);
  EXPECT_TRUE(eof) << "a rejected connection is closed";
  auto [f3, c3] = v.connect(a, 3);
  auto opens = v.p->of("tcp-open");
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_EQ(opens[0], (Message{{"t", "tcp-open"}, {"id", "a"}, {"conn", "c1"}}));
  EXPECT_EQ(opens[1], (Message{{"t", "tcp-open"}, {"id", "b"}, {"conn", "c2"}}));
  EXPECT_EQ(opens[2], (Message{{"t", "tcp-open"}, {"id", "a"}, {"conn", "c3"}}));
  v.m->CloseAll();
  const std::string log = testsupport::readFile(logPath);
  EXPECT_NE(
      log.find("level=WARN msg=\"túnel: conexión rechazada (no es de este usuario de Windows)\" desde=127.0.0.1:"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("local=" + std::to_string(a)), std::string::npos) << log;
}

TEST(TunnelConn, CreditsPaceTheReader) {
  Viewer v;
  const int port = v.open("a");
  auto [fd, id] = v.connect(port, 1);
  // Twenty acks before any data still leave sixteen credits.
  for (int i = 0; i < 20; ++i) v.m->Ack(id);
  const std::string sent = pattern(1 << 20);
  std::thread client([fd = fd, &sent] { sendAll(fd, sent); });
  // Each count is read once the reader is held back with bytes to read, so it is the last one
  // until the page acts.
  EXPECT_TRUE(waitUntil([&, fd = fd] { return heldBack(fd); }));
  EXPECT_TRUE(v.p->of("tcp-data").empty()) << "nothing is read before tcp-ready";
  v.m->Ready(id);
  v.m->Ready(id);
  v.p->waitFor("tcp-data", 16);
  EXPECT_TRUE(waitUntil([&, fd = fd] { return heldBack(fd); }));
  EXPECT_EQ(v.p->of("tcp-data").size(), 16u);
  for (size_t n = 17; n <= 19; ++n) {
    v.m->Ack(id);
    v.p->waitFor("tcp-data", n);
    EXPECT_TRUE(waitUntil([&, fd = fd] { return heldBack(fd); })) << n;
    EXPECT_EQ(v.p->of("tcp-data").size(), n);
  }
  // A page that acks every delivery gets every byte, in order, in chunks of at most 32 KiB.
  v.p->onPost(acker(v.m));
  for (int i = 0; i < 16; ++i) v.m->Ack(id);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (v.p->dataOf(id).size() < sent.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  client.join();
  EXPECT_TRUE(v.p->dataOf(id) == sent) << "got " << v.p->dataOf(id).size() << " bytes of " << sent.size();
  for (auto& msg : v.p->of("tcp-data")) EXPECT_LE(msg.value("data", "").size(), 32768u / 3 * 4 + 4);
  v.m->CloseAll();
}

// Acknowledgements given back together count exactly as one by one: each returns the oldest chunk
// still out, with its bytes off the window's in-flight count, none returns more than is out, and
// a connection starved of credits is read once for each, from the acknowledging thread or the loop.
TEST(TunnelConn, AcksGivenBackTogetherCountExactly) {
  Viewer v;
  const int port = v.open("a");
  auto [fd, id] = v.connect(port, 1);
  const std::string sent = pattern(4 << 20);
  std::thread client([fd = fd, &sent] { sendAll(fd, sent); });
  v.m->Ready(id);
  // The bytes of the chunks posted so far, and of the sixteen newest, which are the ones out.
  const auto posted = [&] { return v.p->of("tcp-data"); };
  const auto outBytes = [&] {
    const auto got = posted();
    size_t n = 0;
    for (size_t i = got.size() > 16 ? got.size() - 16 : 0; i < got.size(); ++i)
      n += core::base64::decode(got[i].value("data", ""))->size();
    return n;
  };
  struct Step {
    int acks;       // given back in one call
    size_t chunks;  // posted once the reader is held back again
  };
  const Step steps[] = {{0, 16}, {3, 19}, {1, 20}, {0, 20}, {16, 36}, {40, 52}};
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.acks << " acks at once");
    if (s.acks > 0) v.m->Ack(id, s.acks);
    v.p->waitFor("tcp-data", s.chunks);
    ASSERT_TRUE(waitUntil([&, fd = fd] { return heldBack(fd); }));
    EXPECT_EQ(posted().size(), s.chunks);
    EXPECT_EQ(v.m->InFlight(), outBytes());
  }
  v.m->Ack("c99", 5);
  v.m->Ack(id, -1);
  EXPECT_EQ(v.m->InFlight(), outBytes()) << "an unknown connection or no acknowledgement changes nothing";
  // Every byte still comes, in order.
  v.p->onPost(acker(v.m));
  v.m->Ack(id, 16);
  EXPECT_TRUE(waitUntil([&] { return v.p->dataOf(id).size() == sent.size(); }, 20s)) << v.p->dataOf(id).size();
  client.join();
  EXPECT_TRUE(v.p->dataOf(id) == sent);
  v.m->CloseAll();
}

TEST(TunnelConn, PageDataBeforeReadyAndInOrder) {
  Viewer v;
  const int port = v.open("a");
  auto [fd, id] = v.connect(port, 1);
  sendAll(fd, "hola");
  std::string want;
  for (unsigned i = 0; i < 40; ++i) {
    std::string chunk = pattern(10000 + i, i);
    want += chunk;
    v.m->Data(id, core::base64::encode(chunk));
  }
  v.m->Data(id, "");
  v.m->Data("c99", core::base64::encode("nadie"));
  EXPECT_TRUE(readSome(fd, want.size()) == want);
  EXPECT_TRUE(v.p->of("tcp-data").empty());
  v.m->Ready(id);
  v.p->waitFor("tcp-data");
  EXPECT_EQ(v.p->dataOf(id), "hola");
  v.m->CloseAll();
}

TEST(TunnelConn, PageCloseWritesQueueFirst) {
  Viewer v;
  const int idle = idleThreadCount();
  const int port = v.open("a");
  auto [fd, id] = v.connect(port, 1);
  v.m->Ready(id);
  const std::string want = pattern(3 << 20);
  for (size_t at = 0; at < want.size(); at += 65536) v.m->Data(id, core::base64::encode(want.substr(at, 65536)));
  v.m->ConnClosed(id);
  v.m->Data(id, core::base64::encode("tarde"));
  bool eof = false;
  EXPECT_TRUE(readToEnd(fd, &eof) == want);
  EXPECT_TRUE(eof);
  // Once the connection's reader and writer have ended (the tunnel's accept task is left), nothing
  // more is posted for it.
  EXPECT_TRUE(waitUntil([&] { return threadCount() <= idle + 1; }));
  EXPECT_TRUE(v.p->of("tcp-close").empty()) << "the page closed it itself";
  v.m->CloseAll();
  EXPECT_TRUE(v.p->of("tcp-close").empty());
}

TEST(TunnelConn, LocalEndings) {
  struct Case {
    std::string name;
    bool halfClose;
    bool beforeReady;  // the program sends and ends before the page is ready
  };
  for (const Case& c :
       {Case{"close", false, false}, Case{"half-close", true, false}, Case{"before ready", false, true}}) {
    Viewer v;
    const int idle = idleThreadCount();
    // The threads that posted the connection's data.
    std::mutex mu;
    std::set<std::thread::id> posters;
    v.p->onPost([ack = acker(v.m), &mu, &posters](const Message& msg) {
      if (msg.value("t", "") == "tcp-data") {
        std::lock_guard lock(mu);
        posters.insert(std::this_thread::get_id());
      }
      ack(msg);
    });
    const int port = v.open("a");
    auto [fd, id] = v.connect(port, 1);
    const std::string sent = pattern(c.beforeReady ? 20000 : 200000);
    if (c.beforeReady) {
      sendAll(fd, sent);
      ::shutdown(fd, SHUT_WR);
      ASSERT_TRUE(peerHasAll(fd)) << c.name;
      v.close(fd);
      // The ready answer itself posts what came before it, without waiting for the reader.
      v.m->Ready(id);
      EXPECT_TRUE(v.p->dataOf(id) == sent) << c.name << ": posted by the time the ready answer returned";
      std::lock_guard lock(mu);
      EXPECT_EQ(posters, std::set<std::thread::id>{std::this_thread::get_id()}) << c.name;
    } else {
      v.m->Ready(id);
      sendAll(fd, sent);
      if (c.halfClose) ::shutdown(fd, SHUT_WR);
      else v.close(fd);
    }
    v.p->waitFor("tcp-close");
    EXPECT_TRUE(waitUntil([&] { return threadCount() <= idle + 1; })) << c.name << ": the connection's tasks run on";
    auto msgs = v.p->snapshot();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), (Message{{"t", "tcp-close"}, {"conn", id}})) << c.name << ": the close comes last";
    EXPECT_EQ(v.p->of("tcp-close").size(), 1u) << c.name;
    EXPECT_TRUE(v.p->dataOf(id) == sent) << c.name;
    if (c.halfClose) {
      // The host closes the whole socket: page data after that is not delivered.
      v.m->Data(id, core::base64::encode("tarde"));
      bool eof = false;
      EXPECT_EQ(readToEnd(fd, &eof), "") << c.name;
      EXPECT_TRUE(eof) << c.name;
    }
    v.m->CloseAll();
    EXPECT_EQ(v.p->of("tcp-close").size(), 1u) << c.name;
  }
}

TEST(TunnelClose, OnlyThatTunnelsConnections) {
  Viewer v;
  const int idle = idleThreadCount();
  const int a = v.open("a"), b = v.open("b");
  auto [fa1, a1] = v.connect(a, 1);
  auto [fa2, a2] = v.connect(a, 2);
  auto [fb1, b1] = v.connect(b, 3);
  ASSERT_TRUE(tunneltest::listening(a));
  v.m->Close("a");
  v.m->Close("a");
  auto closes = v.p->of("tcp-close");
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0].value("conn", "") + closes[1].value("conn", ""), a1 < a2 ? a1 + a2 : a2 + a1);
  bool eof = false;
  readToEnd(fa1, &eof);
  EXPECT_TRUE(eof);
  EXPECT_FALSE(tunneltest::listening(a)) << "the closed tunnel still listens";
  // The other tunnel still carries data, until CloseAll ends it too.
  v.m->Data(b1, core::base64::encode("sigue"));
  EXPECT_EQ(readSome(fb1, 5), "sigue");
  v.m->CloseAll();
  v.p->waitFor("tcp-close", 3);
  EXPECT_EQ(v.p->of("tcp-close", "conn", b1).size(), 1u);
  EXPECT_FALSE(tunneltest::listening(b));
  // Ops for ended connections are ignored.
  v.m->Ready(b1);
  v.m->Ack(b1);
  v.m->Data(b1, "AAAA");
  v.m->ConnClosed(b1);
  // Every task of the manager has ended: nothing more can be posted.
  EXPECT_TRUE(waitUntil([&] { return threadCount() <= idle; }));
  EXPECT_EQ(v.p->of("tcp-close").size(), 3u);
}

TEST(TunnelConn, InvalidBase64EndsSilently) {
  Viewer v;
  const int idle = idleThreadCount();
  const int port = v.open("a");
  auto [fd, id] = v.connect(port, 1);
  v.m->Data(id, core::base64::encode("antes"));
  v.m->Data(id, "no es base64!");
  bool eof = false;
  EXPECT_EQ(readToEnd(fd, &eof), "antes");
  EXPECT_TRUE(eof);
  v.m->Ready(id);
  v.m->CloseAll();
  EXPECT_TRUE(waitUntil([&] { return threadCount() <= idle; }));
  EXPECT_TRUE(v.p->of("tcp-close").empty());
  EXPECT_TRUE(v.p->of("tcp-data").empty());
}

TEST(TunnelConn, PageQueueIsBounded) {
  Viewer v;
  testsupport::TempHome home;
  const std::string logPath = home.path() + "/t.log";
  v.m->Log = keptLogger(core::Logger::openFile(logPath));
  const int port = v.open("a");
  const int fd = v.keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string id = v.p->waitFor("tcp-open").value("conn", "");
  // The client reads nothing; the page keeps sending 1 MiB chunks well past the bound.
  const std::string chunk = core::base64::encode(pattern(1 << 20));
  size_t sent = 0;
  for (; sent < 80 && v.p->of("tcp-close").empty(); ++sent) v.m->Data(id, chunk);
  EXPECT_LT(sent, 80u) << "the connection ended at the bound";
  EXPECT_GE(sent, 64u);
  EXPECT_EQ(v.p->of("tcp-close"), (std::vector<Message>{{{"t", "tcp-close"}, {"conn", id}}}));
  const std::string log = testsupport::readFile(logPath);
  EXPECT_NE(log.find("level=WARN msg=\"túnel: cola llena, conexión cerrada\" conn=" + id), std::string::npos) << log;
  bool eof = false;
  readToEnd(fd, &eof);
  EXPECT_TRUE(eof);
  v.m->CloseAll();
}

}  // namespace
