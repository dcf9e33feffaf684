// The window registry against the fake shell: opening, focusing, closing and the session count.
#include <gtest/gtest.h>

#include <algorithm>

#include "host_fixture.h"
#include "shell/desk.h"

namespace {

using fake::Call;
using testsupport::HostTest;

class Registry : public HostTest {
 protected:
  std::vector<std::string> sessionCounts() {
    std::vector<std::string> out;
    for (const auto& c : fake::callsOf("deskSetSessions")) out.push_back(c.args[0]);
    return out;
  }
  std::vector<int32_t> publishedIds() {
    auto list = h->ids.load();
    std::vector<int32_t> out = list ? *list : std::vector<int32_t>{};
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Registry, ReadyOpensTheMainWindowOnTheConsoleURL) {
  goOnReady();
  ASSERT_EQ(fake::callsOf("deskNewWindow").size(), 1u);
  EXPECT_EQ(
      fake::callsOf("deskNewWindow")[0],
      (Call{"deskNewWindow", {testsupport::kConsoleURL, "ULVO Desk · Tarsi Remote Support", "1280", "800", "0", "1"}}));
  EXPECT_EQ(h->mainWin, 1);
  EXPECT_EQ(h->nViewers.load(), 0);
  EXPECT_EQ(sessionCounts(), std::vector<std::string>{"0"});
}

TEST_F(Registry, ViewersPerSession) {
  openMain();
  h->openViewer("s1", "https://soporte.tarsi.example/sesion/1");
  h->openViewer("s1", "https://soporte.tarsi.example/otra");  // focuses, ignores the new url
  h->openViewer("", "https://soporte.tarsi.example/sesion/x");
  h->openViewer("", "https://soporte.tarsi.example/sesion/y");     // an empty sid matches the empty sid
  h->openViewer("S1", "https://soporte.tarsi.example/sesion/S1");  // sids are case-sensitive
  const auto opened = fake::callsOf("deskNewWindow");
  ASSERT_EQ(opened.size(), 4u);
  EXPECT_EQ(opened[1], (Call{"deskNewWindow",
                             {"https://soporte.tarsi.example/sesion/1", "ULVO · Sesión", "1440", "900", "1", "2"}}));
  EXPECT_EQ(fake::callsOf("deskFocusWindow"),
            (std::vector<Call>{{"deskFocusWindow", {"2"}}, {"deskFocusWindow", {"3"}}}));
  EXPECT_EQ(h->nViewers.load(), 3);
  EXPECT_EQ(publishedIds(), (std::vector<int32_t>{2, 3, 4}));
}

TEST_F(Registry, ClosingCountsAndUnknownIdsRepublish) {
  openMain();
  for (const char* sid : {"a", "b", "c"}) h->openViewer(sid, std::string("https://soporte.tarsi.example/s/") + sid);
  auto before = h->ids.load();
  deskCloseWindow(3);
  EXPECT_EQ(h->nViewers.load(), 2);
  EXPECT_EQ(publishedIds(), (std::vector<int32_t>{2, 4}));
  EXPECT_EQ(before->size(), 3u) << "a reader keeps the list it loaded";
  goOnWindowClosed(99);
  EXPECT_EQ(sessionCounts(), (std::vector<std::string>{"0", "1", "2", "3", "2", "2"}));
  EXPECT_EQ(h->wins.size(), 3u);
}

TEST_F(Registry, MainWindowClosedByItsPageIsCreatedAgain) {
  const int32_t first = openMain();
  h->showMain();  // still registered: focused, not reloaded
  EXPECT_EQ(fake::callsOf("deskFocusWindow"), (std::vector<Call>{{"deskFocusWindow", {"1"}}}));
  goOnMessage(first, R"({"op":"close"})");
  EXPECT_EQ(h->mainWin, 0);
  goOnMenu(deskMenuShowMain);
  EXPECT_EQ(h->mainWin, 2);
  EXPECT_EQ(fake::callsOf("deskNewWindow").back().args[0], testsupport::kConsoleURL);
}

TEST_F(Registry, RefusedWindowIsLoggedAndNotRegistered) {
  fake::setOrigin("https://otro.example");
  EXPECT_EQ(h->newWindow(WindowKind::main, "", testsupport::kConsoleURL, "t", 10, 10), nullptr);
  EXPECT_TRUE(h->wins.empty());
  EXPECT_EQ(h->mainWin, 0);
  EXPECT_NE(
      logText().find("level=WARN msg=\"no se ha podido abrir la ventana\" url=https://soporte.tarsi.example/tecnico\n"),
      std::string::npos)
      << logText();
  EXPECT_TRUE(fake::callsOf("deskSetSessions").empty());
}

TEST_F(Registry, ViewersBeyondTheLimitAreRefusedUntilOneCloses) {
  openMain();
  for (int i = 1; i <= host::maxViewers + 2; ++i)
    h->openViewer("s" + std::to_string(i), "https://soporte.tarsi.example/sesion/" + std::to_string(i));
  EXPECT_EQ(h->nViewers.load(), host::maxViewers);
  EXPECT_EQ(fake::callsOf("deskNewWindow").size(), 1u + host::maxViewers);
  const std::string refused =
      "level=WARN msg=\"no se ha podido abrir la ventana\" url=https://soporte.tarsi.example/sesion/" +
      std::to_string(host::maxViewers + 1) + " err=\"demasiadas ventanas de sesión abiertas\"\n";
  EXPECT_NE(logText().find(refused), std::string::npos) << logText();
  // A session already open is still brought to the front, and a closed one frees its place.
  h->openViewer("s1", "https://soporte.tarsi.example/sesion/1");
  EXPECT_EQ(fake::callsOf("deskFocusWindow"), (std::vector<Call>{{"deskFocusWindow", {"2"}}}));
  deskCloseWindow(2);
  h->openViewer("otra", "https://soporte.tarsi.example/sesion/otra");
  EXPECT_EQ(h->nViewers.load(), host::maxViewers);
  EXPECT_EQ(fake::callsOf("deskNewWindow").back().args[0], "https://soporte.tarsi.example/sesion/otra");
}

TEST_F(Registry, MenuCodes) {
  openMain();
  fake::clearCalls();
  for (int32_t code : {0, 5, -1, 1000}) goOnMenu(code);
  EXPECT_TRUE(fake::calls().empty()) << "codes other than 1 to 4 do nothing";
  goOnMenu(3);
  fake::drain();
  EXPECT_TRUE(fake::quitRequested());
}

}  // namespace
