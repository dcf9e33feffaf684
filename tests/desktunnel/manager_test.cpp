// The tunnel manager over real loopback sockets, with a recording page.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktunnel/loopback.h"
#include "support/temp_home.h"

namespace {

using namespace tunneltest;
using desktunnel::Manager;
using desktunnel::Tunnel;

// Long enough for a task that should have acted to have done so.
constexpr auto settle = 200ms;

struct launches {
  std::mutex mu;
  std::vector<Tunnel> got;
  std::vector<Tunnel> all() {
    std::lock_guard lock(mu);
    return got;
  }
};

// A page answer that acknowledges every delivery (weakly held: the manager holds the page).
std::function<void(const Message&)> acker(const std::shared_ptr<Manager>& m) {
  return [w = std::weak_ptr<Manager>(m)](const Message& msg) {
    if (auto m = w.lock(); m && msg.value("t", "") == "tcp-data") m->Ack(msg.value("conn", ""));
  };
}

// Opens a tunnel and returns its local port (0 when none was announced).
int openTunnel(Manager& m, page& p, const std::string& id, const std::string& kind = "other") {
  m.Open(id, kind, 3389, "", "");
  return p.waitFor("tunnel-listening", 1, "id", id).value("local", 0);
}

// Connects a client and returns it with the connection id the page was told.
std::pair<int, std::string> connect(page& p, int port, size_t nth) {
  int fd = dial(port);
  std::string id = p.waitFor("tcp-open", nth).value("conn", "");
  return {fd, id};
}

TEST(TunnelOpen, PortsKindsAndLaunch) {
  struct Case {
    int64_t port;
    std::string kind;
    bool opens, launches;
  };
  const Case cases[] = {
      {0, "rdp", false, false},      {1, "rdp", true, true},          {65535, "ssh", true, true},
      {65536, "rdp", false, false},  {-1, "rdp", false, false},       {int64_t{1} << 32 | 22, "ssh", false, false},
      {22, "other", true, false},    {22, "RDP", true, true},
  };
  for (const auto& c : cases) {
    auto p = std::make_shared<page>();
    auto m = newManager(p);
    auto seen = std::make_shared<launches>();
    m->Launch = [seen](const Tunnel& t) {
      std::lock_guard lock(seen->mu);
      seen->got.push_back(t);
      return core::Status{};
    };
    m->Open("t1", c.kind, c.port, "ana", "Servidor");
    auto msgs = p->snapshot();
    ASSERT_EQ(msgs.size(), 1u) << "port " << c.port;
    if (c.opens) {
      EXPECT_EQ(msgs[0].value("t", ""), "tunnel-listening") << "port " << c.port;
      EXPECT_EQ(msgs[0].value("id", ""), "t1");
      const int local = msgs[0].value("local", 0);
      EXPECT_GT(local, 0);
      int fd = dial(local);
      EXPECT_GE(fd, 0) << "listener on " << local;
      p->waitFor("tcp-open");
      ::close(fd);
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
    m->CloseAll();
  }
}

TEST(TunnelOpen, ReopenAndLaunchFailure) {
  auto p = std::make_shared<page>();
  auto m = newManager(p);
  auto seen = std::make_shared<launches>();
  m->Launch = [seen](const Tunnel& t) {
    std::lock_guard lock(seen->mu);
    seen->got.push_back(t);
    return core::Status(core::Error("sin cliente"));
  };
  m->Open("a", "ssh", 22, "ana", "Uno");
  m->Open("a", "rdp", 3389, "otro", "Dos");
  m->Relaunch("a");
  m->Relaunch("desconocido");
  auto listening = p->of("tunnel-listening");
  ASSERT_EQ(listening.size(), 2u);
  EXPECT_EQ(listening[0], listening[1]);
  // Every launch used the first open's values and each failure reached the page.
  auto got = seen->all();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& t : got) EXPECT_EQ(t.Kind + t.User + t.Name + std::to_string(t.RemotePort), "sshanaUno22");
  auto errors = p->of("tunnel-error");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[2], (Message{{"t", "tunnel-error"}, {"id", "a"}, {"text", "sin cliente"}}));
  // The tunnel stays open after a failed launch.
  int fd = dial(listening[0].value("local", 0));
  EXPECT_GE(fd, 0);
  p->waitFor("tcp-open");
  ::close(fd);
  m->CloseAll();
}

TEST(TunnelOpen, ConcurrentOpensShareOneListener) {
  auto p = std::make_shared<page>();
  auto m = newManager(p);
  std::vector<std::thread> opens;
  for (int i = 0; i < 8; ++i) opens.emplace_back([m = m] { m->Open("a", "other", 22, "", ""); });
  for (auto& t : opens) t.join();
  auto listening = p->of("tunnel-listening");
  ASSERT_EQ(listening.size(), 8u);
  for (const auto& msg : listening) EXPECT_EQ(msg, listening[0]);
  m->CloseAll();
  EXPECT_LT(dial(listening[0].value("local", 0)), 0);
}

TEST(TunnelOpen, OpenAfterTheWindowClosedLeavesNoListener) {
  auto p = std::make_shared<page>();
  auto m = newManager(p);
  const int before = openTunnel(*m, *p, "a");
  m->CloseAll();
  m->Open("b", "other", 22, "", "");
  EXPECT_LT(dial(before), 0);
  EXPECT_TRUE(p->of("tunnel-listening", "id", "b").empty()) << "nothing opens once the window is gone";
}

TEST(TunnelConn, IDsAcrossTunnelsAndRejectedPeers) {
  auto p = std::make_shared<page>();
  auto m = newManager(p);
  testsupport::TempHome home;
  const std::string logPath = home.path() + "/t.log";
  m->Log = keptLogger(core::Logger::openFile(logPath));
  std::atomic<int> calls{0};
  // The third connection is turned away: nothing is posted and the id sequence is not used.
  m->Allow = [&calls](int) { return ++calls != 3; };
  const int a = openTunnel(*m, *p, "a"), b = openTunnel(*m, *p, "b");
  auto [f1, c1] = connect(*p, a, 1);
  auto [f2, c2] = connect(*p, b, 2);
  int rejected = dial(a);
  bool eof = false;
  readToEnd(rejected, &eof);
  EXPECT_TRUE(eof) << "a rejected connection is closed";
  auto [f3, c3] = connect(*p, a, 3);
  auto opens = p->of("tcp-open");
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_EQ(opens[0], (Message{{"t", "tcp-open"}, {"id", "a"}, {"conn", "c1"}}));
  EXPECT_EQ(opens[1], (Message{{"t", "tcp-open"}, {"id", "b"}, {"conn", "c2"}}));
  EXPECT_EQ(opens[2], (Message{{"t", "tcp-open"}, {"id", "a"}, {"conn", "c3"}}));
  m->CloseAll();
  const std::string log = testsupport::readFile(logPath);
  EXPECT_NE(log.find("level=WARN msg=\"túnel: conexión rechazada (no es de este usuario de Windows)\" desde=127.0.0.1:"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("local=" + std::to_string(a)), std::string::npos) << log;
  for (int fd : {f1, f2, f3, rejected}) ::close(fd);
}

TEST(TunnelConn, CreditsPaceTheReader) {
  auto p = std::make_shared<page>();
  auto m = newManager(p);
  const int port = openTunnel(*m, *p, "a");
  auto [fd, id] = connect(*p, port, 1);
  // Twenty acks before any data still leave sixteen credits.
  for (int i = 0; i < 20; ++i) m->Ack(id);
  const std::string sent = pattern(1 << 20);
  std::thread client([fd = fd, &sent] { sendAll(fd, sent); });
  std::this_thread::sleep_for(settle);
  EXPECT_TRUE(p->of("tcp-data").empty()) << "nothing is read before tcp-ready";
  m->Ready(id);
  m->Ready(id);
  p->waitFor("tcp-data", 16);
  std::this_thread::sleep_for(settle);
  EXPECT_EQ(p->of("tcp-data").size(), 16u);
  for (size_t n = 17; n <= 19; ++n) {
    m->Ack(id);
    p->waitFor("tcp-data", n);
    std::this_thread::sleep_for(settle / 4);
    EXPECT_EQ(p->of("tcp-data").size(), n);
  }
  // A page that acks every delivery gets every byte, in order, in chunks of at most 32 KiB.
  p->onPost(acker(m));
  for (int i = 0; i < 16; ++i) m->Ack(id);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (p->dataOf(id).size() < sent.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  client.join();
  EXPECT_TRUE(p->dataOf(id) == sent) << "got " << p->dataOf(id).size() << " bytes of " << sent.size();
  for (auto& msg : p->of("tcp-data")) EXPECT_LE(msg.value("data", "").size(), 32768u / 3 * 4 + 4);
  m->CloseAll();
  ::close(fd);
}

TEST(TunnelConn, PageDataBeforeReadyAndInOrder) {
  auto p = std::make_shared<page>();
  auto m = newManager(p);
  const int port = openTunnel(*m, *p, "a");
  auto [fd, id] = connect(*p, port, 1);
  sendAll(fd, "hola");
  std::string want;
  for (unsigned i = 0; i < 40; ++i) {
    std::string chunk = pattern(10000 + i, i);
    want += chunk;
    m->Data(id, core::base64::encode(chunk));
  }
  m->Data(id, "");
  m->Data("c99", core::base64::encode("nadie"));
  EXPECT_TRUE(readSome(fd, want.size()) == want);
  EXPECT_TRUE(p->of("tcp-data").empty());
  m->Ready(id);
  p->waitFor("tcp-data");
  EXPECT_EQ(p->dataOf(id), "hola");
  m->CloseAll();
  ::close(fd);
}

TEST(TunnelConn, PageCloseWritesQueueFirst) {
  auto p = std::make_shared<page>();
  auto m = newManager(p);
  const int port = openTunnel(*m, *p, "a");
  auto [fd, id] = connect(*p, port, 1);
  m->Ready(id);
  const std::string want = pattern(3 << 20);
  for (size_t at = 0; at < want.size(); at += 65536) m->Data(id, core::base64::encode(want.substr(at, 65536)));
  m->ConnClosed(id);
  m->Data(id, core::base64::encode("tarde"));
  bool eof = false;
  EXPECT_TRUE(readToEnd(fd, &eof) == want);
  EXPECT_TRUE(eof);
  std::this_thread::sleep_for(settle);
  EXPECT_TRUE(p->of("tcp-close").empty()) << "the page closed it itself";
  m->CloseAll();
  EXPECT_TRUE(p->of("tcp-close").empty());
  ::close(fd);
}

TEST(TunnelConn, LocalEndings) {
  struct Case {
    std::string name;
    bool halfClose;
  };
  for (const Case& c : {Case{"close", false}, Case{"half-close", true}}) {
    auto p = std::make_shared<page>();
    auto m = newManager(p);
    p->onPost(acker(m));
    const int port = openTunnel(*m, *p, "a");
    auto [fd, id] = connect(*p, port, 1);
    m->Ready(id);
    const std::string sent = pattern(200000);
    sendAll(fd, sent);
    if (c.halfClose)
      ::shutdown(fd, SHUT_WR);
    else
      ::close(fd);
    p->waitFor("tcp-close");
    std::this_thread::sleep_for(settle);
    auto msgs = p->snapshot();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), (Message{{"t", "tcp-close"}, {"conn", id}})) << c.name << ": the close comes last";
    EXPECT_EQ(p->of("tcp-close").size(), 1u) << c.name;
    EXPECT_TRUE(p->dataOf(id) == sent) << c.name;
    if (c.halfClose) {
      // The host closes the whole socket: page data after that is not delivered.
      m->Data(id, core::base64::encode("tarde"));
      bool eof = false;
      EXPECT_EQ(readToEnd(fd, &eof), "") << c.name;
      EXPECT_TRUE(eof) << c.name;
      ::close(fd);
    }
    m->CloseAll();
    EXPECT_EQ(p->of("tcp-close").size(), 1u) << c.name;
  }
}

TEST(TunnelClose, OnlyThatTunnelsConnections) {
  auto p = std::make_shared<page>();
  auto m = newManager(p);
  const int a = openTunnel(*m, *p, "a"), b = openTunnel(*m, *p, "b");
  auto [fa1, a1] = connect(*p, a, 1);
  auto [fa2, a2] = connect(*p, a, 2);
  auto [fb1, b1] = connect(*p, b, 3);
  m->Close("a");
  m->Close("a");
  auto closes = p->of("tcp-close");
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0].value("conn", "") + closes[1].value("conn", ""), a1 < a2 ? a1 + a2 : a2 + a1);
  bool eof = false;
  readToEnd(fa1, &eof);
  EXPECT_TRUE(eof);
  EXPECT_LT(dial(a), 0) << "the closed listener refuses connections";
  // The other tunnel still carries data, until CloseAll ends it too.
  m->Data(b1, core::base64::encode("sigue"));
  EXPECT_EQ(readSome(fb1, 5), "sigue");
  m->CloseAll();
  p->waitFor("tcp-close", 3);
  EXPECT_EQ(p->of("tcp-close", "conn", b1).size(), 1u);
  EXPECT_LT(dial(b), 0);
  // Ops for ended connections are ignored.
  m->Ready(b1);
  m->Ack(b1);
  m->Data(b1, "AAAA");
  m->ConnClosed(b1);
  std::this_thread::sleep_for(settle);
  EXPECT_EQ(p->of("tcp-close").size(), 3u);
  for (int fd : {fa1, fa2, fb1}) ::close(fd);
}

TEST(TunnelConn, InvalidBase64EndsSilently) {
  auto p = std::make_shared<page>();
  auto m = newManager(p);
  const int port = openTunnel(*m, *p, "a");
  auto [fd, id] = connect(*p, port, 1);
  m->Data(id, core::base64::encode("antes"));
  m->Data(id, "no es base64!");
  bool eof = false;
  EXPECT_EQ(readToEnd(fd, &eof), "antes");
  EXPECT_TRUE(eof);
  m->Ready(id);
  m->CloseAll();
  std::this_thread::sleep_for(settle);
  EXPECT_TRUE(p->of("tcp-close").empty());
  EXPECT_TRUE(p->of("tcp-data").empty());
  ::close(fd);
}

TEST(TunnelConn, PageQueueIsBounded) {
  auto p = std::make_shared<page>();
  auto m = newManager(p);
  testsupport::TempHome home;
  const std::string logPath = home.path() + "/t.log";
  m->Log = keptLogger(core::Logger::openFile(logPath));
  const int port = openTunnel(*m, *p, "a");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string id = p->waitFor("tcp-open").value("conn", "");
  // The client reads nothing; the page keeps sending 1 MiB chunks well past the bound.
  const std::string chunk = core::base64::encode(pattern(1 << 20));
  size_t sent = 0;
  for (; sent < 80 && p->of("tcp-close").empty(); ++sent) m->Data(id, chunk);
  EXPECT_LT(sent, 80u) << "the connection ended at the bound";
  EXPECT_GE(sent, 64u);
  EXPECT_EQ(p->of("tcp-close"), (std::vector<Message>{{{"t", "tcp-close"}, {"conn", id}}}));
  const std::string log = testsupport::readFile(logPath);
  EXPECT_NE(log.find("level=WARN msg=\"túnel: cola llena, conexión cerrada\" conn=" + id), std::string::npos) << log;
  bool eof = false;
  readToEnd(fd, &eof);
  EXPECT_TRUE(eof);
  m->CloseAll();
  ::close(fd);
}

}  // namespace
