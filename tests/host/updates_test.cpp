// The update checks and questions against a loopback update server, with the fake shell and a
// clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "build_settings.h"
#include "host/host.h"
#include "shell/fake/fake_shell.h"
#include "support/process_state.h"
#include "update_support.h"

namespace {

using updatetest::count;
using updatetest::eventually;

// 2026-12-31 10:00:00 UTC
constexpr int64_t tenOClock = 1798711200;

const std::string newerText = "Hay una versión nueva de ULVO Desk: 0.12.0 (tienes la " + std::string(build::version) +
                              ").\n\n¿Actualizar ahora? ULVO Desk se cerrará unos segundos y se volverá a abrir solo.";

class UpdatesTest : public testsupport::HomeTest {
 protected:
  void SetUp() override {
    fake::reset();
    log = core::Logger::openFile(home.path() + "/ulvo-desk.log");
    clock = std::make_unique<updatetest::TestClock>(tenOClock);
    h = std::make_unique<host>(*log, config{}, server.origin() + "/tecnico", server.origin());
    h->upd.now = [c = clock.get()] { return c->now(); };
    h->upd.sleep = [c = clock.get()](std::chrono::seconds d, std::stop_token stop) { return c->sleep(d, stop); };
    h->upd.tools.exe = home.path() + "/build/ulvo-desk";  // a bare executable, not a bundle
    testsupport::writeFile(h->upd.tools.exe, "", 0755);
  }
  std::string logText() { return testsupport::readFile(home.path() + "/ulvo-desk.log"); }
  std::vector<fake::Call> asks() { return fake::callsOf("deskAsk"); }
  std::vector<fake::Call> messages() { return fake::callsOf("deskMessage"); }

  // The host goes first: its end stops the tasks parked in the clock's sleep (the hourly loop, a
  // publishing follow-up) and waits for them.
  updatetest::UpdateServer server;
  std::unique_ptr<core::Logger> log;
  std::unique_ptr<updatetest::TestClock> clock;
  std::unique_ptr<host> h;
};

TEST_F(UpdatesTest, ManualCheckOutcomes) {
  struct Case {
    std::string name;
    std::function<void(updatetest::UpdateServer&)> serve;
    std::string wantMessage, wantAsk, wantLog;
  };
  const Case cases[] = {
      {"publishing", [](auto& s) { s.publishing("publicando 0.12.0"); },
       "Se está publicando una versión nueva de ULVO Desk en el servidor.\n\nEn un minuto te avisará solo.", "",
       "level=INFO msg=\"comprobar actualizaciones\" aviso=\"publicando 0.12.0\""},
      {"server error",
       [](auto& s) {
         s.setManifestReply(testsupport::HttpServer::response(404, "Not Found", "{\"Error\":\"no hay\"}"));
       },
       "No se ha podido comprobar si hay una versión nueva de ULVO Desk:\n\nno hay", "",
       "level=WARN msg=\"comprobar actualizaciones\" err=\"no hay\""},
      {"newer", [](auto& s) { s.publish("0.12.0", "zip"); }, "", newerText,
       "level=INFO msg=\"versión nueva de ULVO Desk\" instalada=" + std::string(build::version) + " publicada=0.12.0"},
      {"same", [](auto& s) { s.publish(build::version, "zip"); },
       "Ya tienes la última versión de ULVO Desk (" + std::string(build::version) + ").", "", ""},
      {"older", [](auto& s) { s.publish("0.1.0", "zip"); },
       "Ya tienes la última versión de ULVO Desk (" + std::string(build::version) + ").", "", ""},
  };
  for (const auto& c : cases) {
    fake::clearCalls();
    c.serve(server);
    const size_t linesBefore = count(logText(), "\n");
    h->upd.checkUpdate(CheckKind::manual);
    auto msgs = messages();
    auto qs = asks();
    EXPECT_EQ(msgs.size(), c.wantMessage.empty() ? 0u : 1u) << c.name;
    if (!msgs.empty()) {
      EXPECT_EQ(msgs[0].args, (std::vector<std::string>{"ULVO Desk", c.wantMessage})) << c.name;
    }
    EXPECT_EQ(qs.size(), c.wantAsk.empty() ? 0u : 1u) << c.name;
    if (!qs.empty()) {
      EXPECT_EQ(qs[0].args, (std::vector<std::string>{"ULVO Desk · Actualización", c.wantAsk})) << c.name;
    }
    const std::string text = logText();
    if (c.wantLog.empty()) {
      EXPECT_EQ(count(text, "\n"), linesBefore) << c.name << ": logged\n" << text;
    } else {
      EXPECT_NE(text.find(c.wantLog), std::string::npos) << c.name << ": log\n" << text;
    }
    EXPECT_EQ(h->upd.last.load(), tenOClock) << c.name;
  }

  // A scheduled check shows nothing when it fails.
  fake::clearCalls();
  server.setManifestReply(testsupport::HttpServer::response(404, "Not Found", "{\"Error\":\"otra vez\"}"));
  h->upd.checkUpdate(CheckKind::scheduled);
  EXPECT_TRUE(fake::calls().empty());
  EXPECT_NE(logText().find("level=WARN msg=\"comprobar actualizaciones\" err=\"otra vez\""), std::string::npos);
}

TEST_F(UpdatesTest, OpenSessionsSentence) {
  server.publish("0.12.0", "zip");
  const std::string tail =
      " abiertas: se terminarán. Si prefieres acabarlas antes, pulsa «No» y se te avisará la próxima vez que abras "
      "ULVO Desk.";
  const std::pair<int32_t, std::string> cases[] = {
      {0, newerText},
      {1, newerText + "\n\nTienes 1 sesión" + tail},
      {3, newerText + "\n\nTienes 3 sesiones" + tail},
  };
  for (const auto& [n, want] : cases) {
    fake::clearCalls();
    h->nViewers.store(n);
    h->upd.checkUpdate(CheckKind::manual);
    ASSERT_EQ(asks().size(), 1u);
    EXPECT_EQ(asks()[0].args[1], want) << n << " viewers";
  }
  // "No" each time: the version is remembered and logged.
  EXPECT_TRUE(h->upd.skippedIs("0.12.0"));
  EXPECT_EQ(count(logText(), "level=INFO msg=\"actualización aplazada\" version=0.12.0"), 3u);
}

// The schedule and the ten-minute rule: the user declines at 10:00; the window shown at 10:05
// does nothing, shown at 10:11 it asks again; the hourly check after that asks nothing.
TEST_F(UpdatesTest, DeclinedVersionAndTheTenMinuteRule) {
  server.publish("0.12.0", "zip");
  clock->advance(-3);
  h->upd.startUpdateChecks();
  ASSERT_EQ(clock->waitForSleep(1), 3);
  h->upd.checkOnShow();  // before any check has begun: nothing
  clock->advance(3);
  ASSERT_TRUE(eventually([&] { return asks().size() == 1; }));
  ASSERT_EQ(clock->waitForSleep(2), 3600);
  EXPECT_EQ(h->upd.last.load(), tenOClock);
  EXPECT_EQ(server.requests(), 1u);
  EXPECT_TRUE(h->upd.skippedIs("0.12.0"));

  // checkOnShow decides before it returns: a check it began would have cleared the declined
  // version already, and its request would be counted at 11:00 below.
  clock->advance(5 * 60);
  h->upd.checkOnShow();
  EXPECT_TRUE(h->upd.skippedIs("0.12.0")) << "a check began at 10:05";
  EXPECT_EQ(server.requests(), 1u) << "a check ran at 10:05";

  clock->advance(6 * 60);
  h->upd.checkOnShow();
  ASSERT_TRUE(eventually([&] { return asks().size() == 2; })) << "no question at 10:11";
  EXPECT_TRUE(eventually([&] { return h->upd.skippedIs("0.12.0"); }));
  EXPECT_EQ(h->upd.last.load(), tenOClock + 11 * 60);

  clock->advance(3600 - 11 * 60);  // 11:00, the hourly check
  ASSERT_EQ(clock->waitForSleep(3), 3600);
  EXPECT_EQ(server.requests(), 3u);
  EXPECT_EQ(asks().size(), 2u);
  EXPECT_EQ(count(logText(), "msg=\"versión nueva de ULVO Desk\""), 3u);
}

// While the question is on screen, another check (scheduled or manual) shows nothing at all and
// declines nothing.
TEST_F(UpdatesTest, OneQuestionAtATime) {
  server.publish("0.12.0", "zip");
  std::vector<fake::Call> seenDuring;
  bool skippedDuring = true;
  fake::onAsk([&](const std::string&, const std::string&) {
    h->upd.checkUpdate(CheckKind::scheduled);
    h->upd.checkUpdate(CheckKind::manual);
    seenDuring = fake::calls();
    skippedDuring = h->upd.skippedIs("0.12.0");
    return 0;
  });
  h->upd.checkUpdate(CheckKind::scheduled);
  ASSERT_EQ(seenDuring.size(), 1u);
  EXPECT_EQ(seenDuring[0].op, "deskAsk");
  EXPECT_FALSE(skippedDuring);
  EXPECT_EQ(count(logText(), "msg=\"versión nueva de ULVO Desk\""), 3u);
  EXPECT_FALSE(h->upd.asking.load());
  // A manual check asks about the declined version all the same.
  fake::onAsk(nullptr);
  h->upd.checkUpdate(CheckKind::manual);
  EXPECT_EQ(asks().size(), 2u);
}

// A manual check while the server publishes: the message, then a silent check 70 s after it was
// dismissed, again 70 s later while still publishing, which asks once the version is out.
TEST_F(UpdatesTest, PublishingFollowUp) {
  server.publishing("publicando");
  h->upd.checkUpdate(CheckKind::manual);
  ASSERT_EQ(messages().size(), 1u);
  ASSERT_EQ(clock->waitForSleep(1), 70);
  clock->advance(70);
  ASSERT_EQ(clock->waitForSleep(2), 70);
  EXPECT_EQ(server.requests(), 2u);
  EXPECT_EQ(messages().size(), 1u) << "the follow-up showed a message";
  server.publish("0.12.0", "zip");
  clock->advance(70);
  ASSERT_TRUE(eventually([&] { return asks().size() == 1; }));
  EXPECT_EQ(count(logText(), "level=INFO msg=\"comprobar actualizaciones\" aviso=publicando"), 2u);
}

// Many checks meeting a publishing server leave one follow-up waiting, not one each.
TEST_F(UpdatesTest, OneFollowUpForMany) {
  server.publishing("publicando");
  const int idle = testsupport::idleThreadCount();
  for (int i = 0; i < 3; ++i) h->upd.checkUpdate(CheckKind::manual);
  EXPECT_EQ(messages().size(), 3u);
  ASSERT_EQ(clock->waitForSleep(1), 70);
  // Each check started its follow-up before it returned: once the threads begun since are down to
  // the one that waits, no other follow-up waits or is on its way to.
  EXPECT_TRUE(eventually([&] { return testsupport::threadCount() <= idle + 1; }));
  EXPECT_EQ(clock->pauses(), 1u) << "more than one follow-up waits";
  clock->advance(70);
  ASSERT_EQ(clock->waitForSleep(2), 70);
  EXPECT_EQ(server.requests(), 4u);
}

// A page that sends "check-update" again and again while its check and the message it shows are
// under way starts that one check; once it is over, the page can ask again.
TEST_F(UpdatesTest, APageAsksForOneCheckAtATime) {
  server.publish(build::version, "zip");
  fake::setOrigin(server.origin());
  deskWin* main = h->newWindow(WindowKind::main, "", server.origin() + "/tecnico", "t", 10, 10);
  ASSERT_NE(main, nullptr);
  std::promise<void> dismiss;
  std::shared_future<void> dismissed = dismiss.get_future().share();
  std::atomic<int> shown{0};
  fake::onMessage([&, dismissed](const std::string&, const std::string&) {
    ++shown;
    dismissed.wait();
  });
  for (int i = 0; i < 50; ++i) h->onMessage(main->id, R"({"op":"check-update"})");
  ASSERT_TRUE(eventually([&] { return shown.load() == 1; }));
  dismiss.set_value();
  ASSERT_TRUE(eventually([&] { return !h->upd.pageCheck.load(); }));
  EXPECT_EQ(shown.load(), 1);
  EXPECT_EQ(server.requests(), 1u);
  h->onMessage(main->id, R"({"op":"check-update"})");
  EXPECT_TRUE(eventually([&] { return shown.load() == 2; }));
  EXPECT_TRUE(eventually([&] { return !h->upd.pageCheck.load(); }));
  EXPECT_EQ(server.requests(), 2u);
  fake::onMessage(nullptr);
}

// "Sí" to a build that cannot install: the error is shown with the hint, busy is clear again and
// nothing is declined, so the next check asks again.
TEST_F(UpdatesTest, FailedInstallation) {
  server.publish("0.12.0", "zip");
  fake::onAsk([](const std::string&, const std::string&) { return 1; });
  h->upd.checkUpdate(CheckKind::scheduled);
  auto msgs = messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].args[1],
            "No se ha podido actualizar ULVO Desk:\n\nULVO Desk no se está ejecutando como aplicación instalada\n\n"
            "Puedes descargar la versión nueva desde la consola, en «Descargas».");
  EXPECT_FALSE(h->upd.busy.load());
  EXPECT_NE(logText().find("level=ERROR msg=actualización err=\"ULVO Desk no se está ejecutando como aplicación "
                           "instalada\""),
            std::string::npos)
      << logText();
  h->upd.checkUpdate(CheckKind::scheduled);
  EXPECT_EQ(asks().size(), 2u);
  // While an installation is under way nothing is asked.
  h->upd.busy.store(true);
  h->upd.checkUpdate(CheckKind::manual);
  EXPECT_EQ(asks().size(), 2u);
}

}  // namespace
