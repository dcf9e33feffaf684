// Tunnel ops through the host's page-message dispatch, on the fake shell, with real loopback
// clients and the real peer check.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base64.h"
#include "core/budget.h"
#include "core/paths.h"
#include "core/unique_fd.h"
#include "desktunnel/loopback.h"
#include "desktunnel/manager.h"
#include "host/host.h"
#include "host/startup.h"
#include "shell/fake/fake_shell.h"
#include "support/process_state.h"
#include "tunnel_fixture.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using testsupport::delivered;

// The test of 150 tunnels needs more places than a soft limit of 1024 gives (a quarter of it):
// raised to the hard limit, as the application's start-up does, before anything takes a place.
const bool limitRaised = !raiseDescriptorLimit();

class TunnelOps : public testsupport::TunnelTest {};

TEST_F(TunnelOps, SmallOpsNeedNoManager) {
  struct Case {
    std::string op;
    std::vector<json> answer;
  };
  const Case cases[] = {
      {"span", {}},
      {"unspan", {}},
      {"screens", {{{"t", "screens"}, {"list", json::array()}}}},
      {"tunnel-hello", {{{"t", "tunnel-hello"}, {"screens", json::array()}}}},
  };
  for (const auto& c : cases) {
    fake::clearCalls();
    send(viewer, {{"op", c.op}});
    EXPECT_EQ(delivered(viewer), c.answer) << c.op;
    EXPECT_FALSE(h->wins[viewer].tun) << c.op << " created a manager";
    // The lists go out as [] (never null), in the delivery's exact text.
    if (!c.answer.empty()) {
      EXPECT_NE(fake::callsOf("deskDeliver")[0].args[1].find(":[]"), std::string::npos) << c.op;
    }
    send(mainWin, {{"op", c.op}});
    EXPECT_TRUE(delivered(mainWin).empty()) << c.op << " answered the main window";
  }
  // Tunnel ops from the main window do nothing either.
  send(mainWin, {{"op", "tunnel-open"}, {"id", "t1"}, {"kind", "other"}, {"port", 22}});
  EXPECT_FALSE(h->wins[mainWin].tun);
}

// The connection ops come either way: on the main thread with the other page messages, or on
// the thread that reads the page's link, which hands the host what it takes there (onLinkMessage)
// and the rest to the main thread.
TEST_F(TunnelOps, ConnectionThroughThePage) {
  // Before the window has tunnels, and for other messages, nothing is taken off the main thread.
  EXPECT_FALSE(h->tunnels.onLinkMessage(viewer, json{{"op", "tcp-ack"}, {"id", "c1"}}.dump()));
  send(viewer, {{"op", "tunnel-open"}, {"id", "t0"}, {"kind", "other"}, {"port", 22}});
  waitFor("tunnel-listening");
  EXPECT_FALSE(h->tunnels.onLinkMessage(viewer, json{{"op", "tunnel-close"}, {"id", "t0"}}.dump()));
  EXPECT_FALSE(h->tunnels.onLinkMessage(viewer, json{{"op", "save-chunk"}, {"id", "f"}, {"data", "dGNwLQ=="}}.dump()));
  EXPECT_FALSE(h->tunnels.onLinkMessage(mainWin, json{{"op", "tcp-ack"}, {"id", "c1"}}.dump()));
  EXPECT_FALSE(h->tunnels.onLinkMessage(viewer, "{\"op\":\"tcp-data\""));

  for (const bool offMain : {false, true}) {
    SCOPED_TRACE(offMain ? "on the link's thread" : "on the main thread");
    const auto connOp = [&](const json& msg) {
      if (!offMain) return send(viewer, msg);
      bool taken = false;
      std::thread([&] { taken = h->tunnels.onLinkMessage(viewer, msg.dump()); }).join();
      EXPECT_TRUE(taken) << msg.dump();
    };
    const std::string id = offMain ? "t2" : "t1";
    fake::clearCalls();
    send(viewer, {{"op", "tunnel-open"}, {"id", id}, {"kind", "other"}, {"port", 3389}});
    const json listening = waitFor("tunnel-listening");
    const int port = listening.value("local", 0);
    ASSERT_GT(port, 0);
    EXPECT_EQ(listening, (json{{"t", "tunnel-listening"}, {"id", id}, {"local", port}}));

    int fd = tunneltest::dial(port);
    ASSERT_GE(fd, 0);
    const std::string conn = waitFor("tcp-open").value("conn", "");
    EXPECT_EQ(conn, offMain ? "c2" : "c1") << "the real peer check admits a client of this process";
    ASSERT_TRUE(tunneltest::sendAll(fd, "ping"));
    connOp({{"op", "tcp-ready"}, {"id", conn}});
    const json data = waitFor("tcp-data");
    EXPECT_EQ(data, (json{{"t", "tcp-data"}, {"conn", conn}, {"data", core::base64::encode("ping")}}));
    connOp({{"op", "tcp-ack"}, {"id", conn}});
    connOp({{"op", "tcp-data"}, {"id", conn}, {"data", core::base64::encode("pong")}});
    connOp({{"op", "tcp-close"}, {"id", conn}});
    bool eof = false;
    EXPECT_EQ(tunneltest::readToEnd(fd, &eof), "pong");
    EXPECT_TRUE(eof);
    ::close(fd);

    // Closing the tunnel ends its listener; the page hears of no connection it closed itself.
    ASSERT_TRUE(tunneltest::listening(port));
    send(viewer, {{"op", "tunnel-close"}, {"id", id}});
    for (int i = 0; i < 500 && tunneltest::listening(port); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(tunneltest::listening(port));
    for (auto& m : delivered(viewer))
      EXPECT_FALSE(m.value("t", "") == "tcp-close" && m.value("conn", "") == conn) << "the host closed " << conn;
  }
  // A closed window's manager is no longer reached from the link.
  h->windowClosed(viewer);
  EXPECT_FALSE(h->tunnels.onLinkMessage(viewer, json{{"op", "tcp-ack"}, {"id", "c1"}}.dump()));
}

// The link's thread holds a run of acknowledgements back until its read ends, then gives each
// connection its own, none lost and none given to another; a thread that ends gives back what it
// held. Each credit given back lets exactly one more chunk come.
TEST_F(TunnelOps, AcksHeldUntilTheReadEnds) {
  send(viewer, {{"op", "tunnel-open"}, {"id", "t1"}, {"kind", "other"}, {"port", 3389}});
  const int port = waitFor("tunnel-listening").value("local", 0);
  ASSERT_GT(port, 0);
  const auto tun = h->wins[viewer].tun;
  const std::string sent = tunneltest::pattern(4 << 20);
  core::UniqueFd fds[2];
  std::string ids[2];
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i) {
    fds[i].reset(tunneltest::dial(port));
    ASSERT_TRUE(fds[i]);
    ids[i] = waitFor("tcp-open", static_cast<size_t>(i + 1)).value("conn", "");
    clients.emplace_back([fd = fds[i].get(), &sent] { tunneltest::sendAll(fd, sent); });
  }
  // The messages of one read of the link, handled on this thread or on one that then ends.
  const auto onLink = [&](const std::vector<json>& msgs, bool readEnds) {
    for (const json& m : msgs) EXPECT_TRUE(h->tunnels.onLinkMessage(viewer, m.dump())) << m.dump();
    if (readEnds) h->tunnels.onLinkReadEnd();
  };
  const auto onEndingThread = [&](const std::vector<json>& msgs) { std::thread([&] { onLink(msgs, false); }).join(); };
  const auto ack = [](const std::string& id) { return json{{"op", "tcp-ack"}, {"id", id}}; };
  const auto chunksOf = [&](const std::string& id) {
    size_t n = 0;
    for (auto& m : delivered(viewer)) n += m.value("t", "") == "tcp-data" && m.value("conn", "") == id;
    return n;
  };
  const auto settled = [&](size_t a, size_t b) {
    EXPECT_TRUE(testsupport::waitUntil([&] {
      return chunksOf(ids[0]) >= a && chunksOf(ids[1]) >= b && tunneltest::heldBack(fds[0].get()) &&
             tunneltest::heldBack(fds[1].get());
    }));
    EXPECT_EQ(chunksOf(ids[0]), a);
    EXPECT_EQ(chunksOf(ids[1]), b);
  };
  onLink({{{"op", "tcp-ready"}, {"id", ids[0]}}, {{"op", "tcp-ready"}, {"id", ids[1]}}}, true);
  settled(16, 16);
  const size_t before = tun->InFlight();
  onLink({ack(ids[0]), ack(ids[0]), ack(ids[1]), ack(ids[0]), ack(ids[1])}, false);
  EXPECT_EQ(tun->InFlight(), before) << "given back before the read ended";
  h->tunnels.onLinkReadEnd();
  settled(19, 18);
  // A thread that ends holding acknowledgements gives them back as it ends; a connection's close
  // comes after its own, which changes nothing for the other.
  onEndingThread({ack(ids[1]), ack(ids[0]), ack(ids[0])});
  settled(21, 19);
  onLink({ack(ids[0]), ack(ids[1]), {{"op", "tcp-close"}, {"id", ids[1]}}}, true);
  EXPECT_TRUE(testsupport::waitUntil([&] { return chunksOf(ids[0]) >= 22; }));
  EXPECT_TRUE(testsupport::waitUntil([&] { return tunneltest::heldBack(fds[0].get()); }));
  EXPECT_EQ(chunksOf(ids[0]), 22u);
  send(viewer, {{"op", "tunnel-close"}, {"id", "t1"}});
  for (auto& c : clients) c.join();
}

TEST_F(TunnelOps, LaunchFailuresAndKindsReachThePage) {
  send(viewer, {{"op", "tunnel-open"}, {"id", "t1"}, {"kind", "ssh"}, {"port", 22}, {"user", "ana perez"}});
  EXPECT_EQ(waitFor("tunnel-error"),
            (json{{"t", "tunnel-error"}, {"id", "t1"}, {"text", "el nombre de usuario SSH no es válido"}}));
  send(viewer, {{"op", "tunnel-launch"}, {"id", "t1"}});
  waitFor("tunnel-error", 2);
  // Kinds are compared exactly: RDP and Ssh launch nothing and report nothing.
  send(viewer, {{"op", "tunnel-open"}, {"id", "t2"}, {"kind", "RDP"}, {"port", 3389}});
  send(viewer, {{"op", "tunnel-open"}, {"id", "t3"}, {"kind", "Ssh"}, {"port", 22}, {"user", "-root"}});
  send(viewer, {{"op", "tunnel-open"}, {"id", "t4"}, {"kind", "rdp"}, {"port", 65536}});
  waitFor("tunnel-listening", 3);
  EXPECT_EQ(waitFor("tunnel-error", 3), (json{{"t", "tunnel-error"}, {"id", "t4"}, {"text", "puerto no válido"}}));
  // The viewer's requests run in order and what they post reaches the page in that order: once a
  // tunnel opened last is announced, every launch before it has reported what it would.
  send(viewer, {{"op", "tunnel-open"}, {"id", "fin"}, {"kind", "other"}, {"port", 22}});
  EXPECT_EQ(waitFor("tunnel-listening", 4).value("id", ""), "fin");
  EXPECT_EQ(count("tunnel-error"), 3u);
}

// Client launches through the host with stand-in programs that note "+" when they start and "-"
// when they end, in HOME/bin/NAME.log.
class ClientLaunchTest : public testsupport::TunnelTest {
 protected:
  // These tests follow the programs the host starts: a client counts as running while its
  // program runs, and no longer (the test of single-instance clients puts the time back).
  void SetUp() override {
    TunnelTest::SetUp();
    h->tunnels.clients.grace = {};
  }
  std::string standIn(const std::string& name, const std::string& body) {
    const std::string path = home.path() + "/bin/" + name;
    testsupport::writeFile(path, "#!/bin/sh\necho + >> \"$0.log\"\n" + body + "\necho - >> \"$0.log\"\n", 0755);
    return path;
  }
  static std::string notes(const std::string& program) {
    return testsupport::exists(program + ".log") ? testsupport::readFile(program + ".log") : "";
  }
  // Waits until the request queue of the viewer has run everything sent before: a tunnel opened
  // last is announced once all of them ran.
  void settle(int32_t win, const std::string& mark) {
    send(win, {{"op", "tunnel-open"}, {"id", mark}, {"kind", "other"}, {"port", 22}});
    ASSERT_TRUE(waitUntil([&] { return !delivered(win, "tunnel-listening", mark).empty(); })) << mark;
  }
  static std::vector<json> delivered(int32_t win, const std::string& t, const std::string& id) {
    std::vector<json> out;
    for (auto& m : testsupport::delivered(win))
      if (m.value("t", "") == t && m.value("id", "") == id) out.push_back(m);
    return out;
  }
  static bool waitUntil(const std::function<bool()>& done) { return testsupport::waitUntil(done, 30s); }
};

// A tunnel starts no client while the last one it started still runs: of 300 relaunches, those
// that come while it runs are refused, so the clients run one after another, never two at once.
TEST_F(ClientLaunchTest, OneAtATimeForEachTunnel) {
  h->tunnels.launchWith.terminal = standIn("terminal", "rm -f \"$2\"; sleep 0.2");
  h->tunnels.launchWith.xdgOpen = standIn("xdg-open", "sleep 0.3");
  h->tunnels.launchWith.xdgMime = standIn("xdg-mime", "echo cliente-rdp.desktop");  // the desktop has a client
  for (const std::string kind : {"ssh", "rdp"}) {
    const std::string program = kind == "ssh" ? h->tunnels.launchWith.terminal : h->tunnels.launchWith.xdgOpen;
    send(viewer, {{"op", "tunnel-open"}, {"id", kind}, {"kind", kind}, {"port", 22}});
    for (int i = 0; i < 300; ++i) send(viewer, {{"op", "tunnel-launch"}, {"id", kind}});
    settle(viewer, "fin-" + kind);
    ASSERT_TRUE(waitUntil([&] { return h->tunnels.clients.running() == 0; })) << kind;
    const std::string ran = notes(program);
    const size_t started = ran.size() / 4;
    EXPECT_GE(started, 1u) << kind;
    std::string oneByOne;
    for (size_t i = 0; i < started; ++i) oneByOne += "+\n-\n";
    EXPECT_EQ(ran, oneByOne) << kind << ": two clients ran at once";
    const auto errors = delivered(viewer, "tunnel-error", kind);
    EXPECT_EQ(errors.size(), 301 - started) << kind;
    for (const auto& e : errors) EXPECT_EQ(e.value("text", ""), "el cliente de este túnel ya está abierto") << kind;
    // The first refusals are logged; the rdp round's come after those of the ssh round, among the
    // repeats of the message that are only counted.
    if (kind == "ssh") {
      EXPECT_TRUE(logged(core::Level::warn, "túnel: cliente no iniciado",
                         {{"local", delivered(viewer, "tunnel-listening", kind).at(0).value("local", 0)},
                          {"tipo", kind},
                          {"err", "el cliente de este túnel ya está abierto"}}));
    }
  }
  EXPECT_TRUE(testsupport::entries(core::joinPath({core::dataDir(), "tmp"})).empty())
      << "a refused launch wrote a script";
}

// Across the application at most 64 clients run: the launch that comes when 64 run (in either
// window) is refused, and succeeds once they have ended.
TEST_F(ClientLaunchTest, AtMost64RunAtOnce) {
  const int32_t second = openViewer("s2");
  const std::string terminal = standIn("terminal", "rm -f \"$2\"; while [ ! -e \"$0.release\" ]; do sleep 0.02; done");
  h->tunnels.launchWith.terminal = terminal;
  // The stand-ins end when told, also after a failed assertion, so none outlives the test (and
  // its HOME, where they look for the word).
  struct Releaser {
    std::string file;
    const ClientLaunches& clients;
    void operator()() const {
      if (!testsupport::exists(file)) testsupport::writeFile(file, "");
    }
    ~Releaser() {
      (*this)();
      waitUntil([&] { return clients.running() == 0; });
    }
  } release{terminal + ".release", h->tunnels.clients};
  const size_t cap = ClientLaunches::maxClients;
  auto winOf = [&](size_t i) { return i % 2 ? second : viewer; };
  for (size_t i = 0; i <= cap; ++i)
    send(winOf(i), {{"op", "tunnel-open"}, {"id", "t" + std::to_string(i)}, {"kind", "ssh"}, {"port", 22}});
  auto errors = [&] {
    std::vector<std::pair<size_t, json>> out;
    for (size_t i = 0; i <= cap; ++i)
      for (auto& e : delivered(winOf(i), "tunnel-error", "t" + std::to_string(i))) out.emplace_back(i, e);
    return out;
  };
  ASSERT_TRUE(waitUntil([&] { return !errors().empty() && notes(terminal).size() == 2 * cap; }))
      << errors().size() << " refused, " << notes(terminal).size() / 2 << " started";
  const auto refused = errors();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].second.value("text", ""), "demasiados clientes de túnel abiertos");
  EXPECT_EQ(h->tunnels.clients.running(), cap);
  release();
  ASSERT_TRUE(waitUntil([&] { return h->tunnels.clients.running() == 0; }));
  const size_t last = refused[0].first;
  send(winOf(last), {{"op", "tunnel-launch"}, {"id", "t" + std::to_string(last)}});
  EXPECT_TRUE(waitUntil([&] { return notes(terminal).size() == 4 * cap + 4; })) << "no client once others ended";
  ASSERT_TRUE(waitUntil([&] { return h->tunnels.clients.running() == 0; }));
  EXPECT_EQ(errors().size(), 1u);
  h->windowClosed(second);
}

// When a client counts as running: while its program runs, for the grace after its launch, and
// while its tunnel carries a connection; a launch that started no program gives its place back
// at once.
TEST(ClientLaunches, RunningIsAProgramAConnectionOrARecentLaunch) {
  ClientLaunches clients;
  auto at = std::make_shared<std::chrono::steady_clock::time_point>();
  clients.now = [at] { return *at; };
  auto carrying = std::make_shared<bool>(false);
  const std::string busy = "el cliente de este túnel ya está abierto";
  auto take = [&] { return clients.take(1, "t", 5000, [carrying] { return *carrying; }); };
  {
    auto never = take();
    ASSERT_TRUE(never);
  }
  EXPECT_EQ(clients.running(), 0u) << "a launch that started nothing kept its place";
  auto place = take();
  ASSERT_TRUE(place);
  place->started();
  EXPECT_EQ(take().error().text(), busy);
  *at += std::chrono::hours(1);
  EXPECT_EQ(take().error().text(), busy) << "the program still runs";
  place->release();
  EXPECT_EQ(clients.running(), 0u) << "ended long after its launch, with no connection";
  place = take();
  ASSERT_TRUE(place);
  place->started();
  place->release();
  EXPECT_EQ(take().error().text(), busy) << "just launched, as a single-instance client's program ends";
  *carrying = true;
  *at += ClientLaunches::launchGrace;
  EXPECT_EQ(take().error().text(), busy) << "its tunnel carries a connection";
  EXPECT_EQ(clients.running(), 1u);
  *carrying = false;
  EXPECT_EQ(clients.running(), 0u);
  EXPECT_TRUE(take());
}

// 150 RDP tunnels of one viewer through an opener that hands the address on and ends at once, as
// xdg-open does for a single-instance client, whose session then connects to the tunnel: no more
// than 64 clients are started, the rest refused, and the connections keep them counted once the
// launches are long past; once the sessions end, a client may start again.
TEST_F(ClientLaunchTest, SingleInstanceClientsAreBoundedByTheirConnections) {
  h->tunnels.clients.grace = ClientLaunches::launchGrace;
  ASSERT_TRUE(limitRaised);
  ASSERT_GE(core::descriptorBudget(), 3 * 150u) << "150 listeners and their connections need the places";
  const std::string release = home.path() + "/bin/release";
  // The session holds its connection until told, and is told at the end whatever happens.
  h->tunnels.launchWith.xdgOpen = standIn("xdg-open",
                                          "port=${1##*:}\n/usr/bin/python3 -c 'import os, socket, sys, time\n"
                                          "s = socket.create_connection((\"127.0.0.1\", int(sys.argv[1])))\n"
                                          "while not os.path.exists(sys.argv[2]): time.sleep(0.05)\n' \"$port\" \"" +
                                              release + "\" >/dev/null 2>&1 &");
  h->tunnels.launchWith.xdgMime = standIn("xdg-mime", "echo remmina.desktop");
  struct Releaser {
    std::string file;
    ~Releaser() {
      if (!testsupport::exists(file)) testsupport::writeFile(file, "");
    }
  } releaser{release};
  const size_t tunnels = 150, cap = ClientLaunches::maxClients;
  for (size_t i = 0; i < tunnels; ++i)
    send(viewer, {{"op", "tunnel-open"}, {"id", "r" + std::to_string(i)}, {"kind", "rdp"}, {"port", 3389}});
  settle(viewer, "fin");
  EXPECT_EQ(notes(h->tunnels.launchWith.xdgOpen).size(), 4 * cap) << "clients started";
  size_t refused = 0;
  for (size_t i = 0; i < tunnels; ++i)
    for (const auto& e : delivered(viewer, "tunnel-error", "r" + std::to_string(i))) {
      EXPECT_EQ(e.value("text", ""), "demasiados clientes de túnel abiertos");
      ++refused;
    }
  EXPECT_EQ(refused, tunnels - cap);
  // The launches long past, the connections alone keep the clients counted.
  ASSERT_TRUE(waitUntil([&] { return count("tcp-open") == cap; })) << count("tcp-open");
  h->tunnels.clients.grace = {};
  EXPECT_EQ(h->tunnels.clients.running(), cap);
  send(viewer, {{"op", "tunnel-launch"}, {"id", "r0"}});
  send(viewer, {{"op", "tunnel-launch"}, {"id", "r" + std::to_string(tunnels - 1)}});
  settle(viewer, "fin-2");
  EXPECT_EQ(delivered(viewer, "tunnel-error", "r0").size(), 1u);
  EXPECT_EQ(delivered(viewer, "tunnel-error", "r0").at(0).value("text", ""),
            "el cliente de este túnel ya está abierto");
  EXPECT_EQ(delivered(viewer, "tunnel-error", "r" + std::to_string(tunnels - 1)).size(), 2u);
  EXPECT_EQ(notes(h->tunnels.launchWith.xdgOpen).size(), 4 * cap);
  // The sessions end: their connections (taken up by the page, as its far side answers) close,
  // and the clients with them.
  for (const auto& m : testsupport::delivered(viewer))
    if (m.value("t", "") == "tcp-open") send(viewer, {{"op", "tcp-ready"}, {"id", m.value("conn", "")}});
  testsupport::writeFile(release, "");
  ASSERT_TRUE(waitUntil([&] { return h->tunnels.clients.running() == 0; })) << h->tunnels.clients.running();
  send(viewer, {{"op", "tunnel-launch"}, {"id", "r0"}});
  EXPECT_TRUE(waitUntil([&] { return notes(h->tunnels.launchWith.xdgOpen).size() == 4 * cap + 4; }));
}

// A page's texts reach the log cut: two opens with a 16 MiB kind or name add a few KiB, not
// megabytes.
TEST_F(TunnelOps, PageTextsGrowTheLogByAFewKiB) {
  const std::string huge(16 << 20, 'k');
  const size_t before = logText().size();
  send(viewer, {{"op", "tunnel-open"}, {"id", "t1"}, {"kind", huge}, {"port", 22}, {"name", huge}});
  send(viewer,
       {{"op", "tunnel-open"}, {"id", "t2"}, {"kind", "ssh"}, {"port", 22}, {"user", "ana perez"}, {"name", huge}});
  waitFor("tunnel-listening", 2);
  waitFor("tunnel-error");
  const std::string log = logText();
  EXPECT_NE(log.find("tipo=\"" + std::string(1024, 'k') + "… (cortado, 16777216 bytes)\""), std::string::npos);
  EXPECT_LE(log.size() - before, 4096u);
}

// A window that closes and a page that goes while its window stays (its web process ended) end
// the window's tunnels alike. After a page went, its next tunnel op starts a new manager.
TEST_F(TunnelOps, WindowCloseAndAGonePageEndTheTunnels) {
  const struct {
    const char* how;
    const char* session;
    void (*end)(host&, int32_t);
  } cases[] = {
      {"window closed", "s1", [](host& h, int32_t w) { h.windowClosed(w); }},
      {"page gone", "s2", [](host&, int32_t w) { fake::endPage(w); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    viewer = openViewer(c.session);
    send(viewer, {{"op", "tunnel-open"}, {"id", "t1"}, {"kind", "other"}, {"port", 22}});
    const int port = waitFor("tunnel-listening").value("local", 0);
    int fd = tunneltest::dial(port);
    waitFor("tcp-open");
    std::weak_ptr<desktunnel::Manager> tun = h->wins[viewer].tun;
    c.end(*h, viewer);
    bool eof = false;
    tunneltest::readToEnd(fd, &eof);
    EXPECT_TRUE(eof) << "the connection ends with the window's page";
    ::close(fd);
    for (int i = 0; i < 1000 && !tun.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(tun.expired());
    EXPECT_FALSE(tunneltest::listening(port));
  }
  ASSERT_TRUE(h->wins.contains(viewer)) << "the window of the gone page closed";
  EXPECT_FALSE(h->wins[viewer].tun) << "the window keeps the gone page's manager";
  send(viewer, {{"op", "tunnel-open"}, {"id", "t1"}, {"kind", "other"}, {"port", 22}});
  const int again = waitFor("tunnel-listening", 2).value("local", 0);
  ASSERT_GT(again, 0);
  int fd = tunneltest::dial(again);
  EXPECT_EQ(waitFor("tcp-open", 2).value("conn", ""), "c1") << "a new manager counts from 1";
  ::close(fd);
}

TEST_F(TunnelOps, CloseRightAfterOpenWins) {
  // Each pair reaches the host in one go, as a page sends them; the close must find the tunnel
  // its open made, never an open still under way that would register it after the close.
  constexpr int pairs = 50;
  // Earlier tests of this process may still hold places (their hosts live on, as the
  // application's does): only what this test takes counts.
  const size_t taken = core::descriptorsTaken();
  for (int i = 0; i < pairs; ++i) {
    const std::string id = i % 2 ? "t" : "t" + std::to_string(i);
    send(viewer, {{"op", "tunnel-open"}, {"id", id}, {"kind", "other"}, {"port", 22}});
    send(viewer, {{"op", "tunnel-close"}, {"id", id}});
  }
  // Requests run in order, so once this one's listener is announced every pair has run.
  send(viewer, {{"op", "tunnel-open"}, {"id", "last"}, {"kind", "other"}, {"port", 22}});
  const int last = waitFor("tunnel-listening", pairs + 1).value("local", 0);
  ASSERT_GT(last, 0);
  // The two places of the last tunnel's listener alone (its socket and its waiting accept's), once
  // the accept tasks of the closed tunnels, woken by the close, have let their listeners go.
  for (int i = 0; i < 1000 && core::descriptorsTaken() != taken + 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(core::descriptorsTaken(), taken + 2) << "listeners left open besides the last tunnel's";
  for (const auto& m : delivered(viewer)) {
    const int port = m.value("local", 0);
    if (m.value("t", "") != "tunnel-listening" || port == last) continue;
    const bool still = tunneltest::listening(port);
    EXPECT_FALSE(still) << "tunnel " << m.value("id", "") << " still listens on " << port;
    // A client of a listener left open must not become a connection of a closed tunnel either:
    // the host's answer to it is awaited, its end (turned away) or an announcement.
    if (const int fd = still ? tunneltest::dial(port) : -1; fd >= 0) {
      bool turnedAway = false;
      for (int i = 0; i < 500 && !turnedAway && count("tcp-open") == 0; ++i)
        tunneltest::readSome(fd, 1, &turnedAway, 10ms);
      ::close(fd);
    }
  }
  // Without a listener left open no client was dialled, so none can be announced later.
  EXPECT_EQ(count("tcp-open"), 0u) << "a connection was announced for a tunnel the page closed";
}

}  // namespace
