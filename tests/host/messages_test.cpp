// Page messages through onMessage against the fake shell: the op table, and every way a message
// is dropped (no shell call, no state change, no log line).
#include <gtest/gtest.h>

#include <tuple>

#include "core/text.h"
#include "host/bridge.h"
#include "host/startup.h"
#include "host_fixture.h"
#include "shell/desk.h"

namespace {

using fake::Call;
using testsupport::HostTest;

class Messages : public HostTest {
 protected:
  void SetUp() override {
    mainID = openMain();
    viewerID = openViewer("s1", "https://soporte.tarsi.example/sesion/1");
    fake::clearCalls();
  }
  int32_t openViewer(const std::string& sid, const std::string& url) {
    h->openViewer(sid, url);
    return fake::callsOf("deskNewWindow").empty() ? 0 : std::stoi(fake::callsOf("deskNewWindow").back().args[5]);
  }
  // The host of a build whose console is elsewhere, with its main window open.
  void useConsole(const std::string& url) {
    fake::reset();
    h = std::make_unique<host>(*log, loadConfig(), url, consoleOriginOf(url));
    theHost = h.get();
    fake::setOrigin(h->consoleOrigin);
    mainID = openMain();
    fake::clearCalls();
  }
  static std::string versionAnswer() { return "window.ulvoDeskVersion && ulvoDeskVersion(\"0.11.6\", 'linux')"; }

  int32_t mainID = 0, viewerID = 0;
};

TEST(PageMsg, EveryKeyFillsItsField) {
  auto m = decodePageMsg(R"({"OP":"o","Url":"u","iD":"i","TEXT":"t","name":"n","Size":-5,"DATA":"d","path":"p",)"
                         R"("kInd":"k","PORT":22,"user":"us","ignored":{"op":"x"}})");
  ASSERT_TRUE(m) << m.error().text();
  const pageMsg want{"o", "u", "i", "t", "n", -5, "d", "p", "k", 22, "us"};
  EXPECT_EQ(std::tie(m->Op, m->URL, m->ID, m->Text, m->Name, m->Size, m->Data, m->Path, m->Kind, m->Port, m->User),
            std::tie(want.Op, want.URL, want.ID, want.Text, want.Name, want.Size, want.Data, want.Path, want.Kind,
                     want.Port, want.User));
  // Letter case is ignored as Unicode folds it: the long s is an s.
  EXPECT_EQ(decodePageMsg("{\"\xC5\xBFize\":3}")->Size, 3);
  EXPECT_EQ(decodePageMsg("{\"s_ize\":3,\"si-ze\":4}")->Size, 0);
}

TEST_F(Messages, OpenOnlyInsideTheOriginPrefix) {
  const std::string console = "https://soporte.tarsi.example/tecnico";
  const std::string loopback = "http://127.0.0.1:8471/tecnico";  // a development console with a port
  struct Case {
    std::string console, url;
    bool opens;
  };
  const Case cases[] = {
      {console, "https://soporte.tarsi.example/", true},  // exactly the prefix
      {console, "https://soporte.tarsi.example/sesion/9?t=1#v", true},
      {console, "https://soporte.tarsi.example", false},  // the origin without its slash
      {console, "http://soporte.tarsi.example/sesion/9", false},
      {console, "HTTPS://soporte.tarsi.example/sesion/9", false},
      {console, "https://Soporte.tarsi.example/sesion/9", false},
      {console, "https://soporte.tarsi.example:443/sesion/9", false},
      {console, "https://soporte.tarsi.example.evil/sesion/9", false},
      {console, "https://soporte.tarsi.exampl/", false},
      {console, "", false},
      {console, "javascript:alert(1)//https://soporte.tarsi.example/", false},
      {loopback, "http://127.0.0.1:84710/sesion", false},
      {loopback, "http://127.0.0.1:8471", false},
      {loopback, "http://localhost:8471/sesion", false},
      {loopback, "http://127.0.0.1:8471/sesion", true},
  };
  int n = 0;
  std::string current = console;
  for (const auto& c : cases) {
    if (c.console != current) useConsole(current = c.console);
    fake::clearCalls();
    const std::string sid = "n" + std::to_string(n++);
    h->onMessage(mainID, R"({"op":"open","id":)" + jsString(sid) + R"(,"url":)" + jsString(c.url) + "}");
    const auto opened = fake::callsOf("deskNewWindow");
    if (!c.opens) {
      EXPECT_TRUE(fake::calls().empty()) << "url: " << c.url;
      continue;
    }
    ASSERT_EQ(opened.size(), 1u) << "url: " << c.url;
    EXPECT_EQ(opened[0].args[0], c.url);
    EXPECT_EQ(opened[0].args[4], "1") << "a viewer";
    EXPECT_EQ(h->wins.at(std::stoi(opened[0].args[5])).sid, sid);
  }
}

TEST_F(Messages, OpenTwiceFocusesTheViewerAndAnyWindowMayAsk) {
  h->onMessage(viewerID, R"({"op":"open","id":"s2","url":"https://soporte.tarsi.example/sesion/2"})");
  h->onMessage(mainID, R"({"Op":"open","ID":"s2","url":"https://soporte.tarsi.example/otra"})");
  EXPECT_EQ(fake::callsOf("deskNewWindow").size(), 1u);
  EXPECT_EQ(fake::callsOf("deskFocusWindow"), (std::vector<Call>{{"deskFocusWindow", {"3"}}}));
  // An id that is a number drops the whole message, even with a good url.
  fake::clearCalls();
  h->onMessage(mainID, R"({"op":"open","id":7,"url":"https://soporte.tarsi.example/sesion/7"})");
  EXPECT_TRUE(fake::calls().empty());
}

TEST_F(Messages, CloseTitleVersionAttention) {
  h->onMessage(viewerID, "{\"op\":\"title\",\"text\":\"Sesión 4 · ñ\"}");
  h->onMessage(viewerID, R"({"op":"title","text":"antes\u0000después"})");
  h->onMessage(mainID, R"({"op":"title"})");
  h->onMessage(mainID, "{\"op\":\"title\",\"text\":\"a\uFFFDb\"}");
  EXPECT_EQ(fake::callsOf("deskSetTitle"), (std::vector<Call>{{"deskSetTitle", {"2", "Sesión 4 · ñ"}},
                                                              {"deskSetTitle", {"2", "antes"}},
                                                              {"deskSetTitle", {"1", ""}},
                                                              {"deskSetTitle", {"1", "a\uFFFDb"}}}));

  h->onMessage(viewerID, R"({"op":"version"})");
  h->onMessage(mainID, R"({"OP":"version","extra":[1,{"a":[]}]})");
  EXPECT_EQ(fake::callsOf("deskEval"),
            (std::vector<Call>{{"deskEval", {"2", versionAnswer()}}, {"deskEval", {"1", versionAnswer()}}}));

  h->onMessage(viewerID, R"({"op":"attention"})");
  EXPECT_EQ(fake::callsOf("deskAttention").size(), 1u);

  h->onMessage(viewerID, R"({"op":"close"})");
  EXPECT_EQ(fake::callsOf("deskCloseWindow"), (std::vector<Call>{{"deskCloseWindow", {"2"}}}));
  EXPECT_FALSE(h->wins.contains(viewerID)) << "the close is reported before the op returns";
  EXPECT_EQ(h->nViewers.load(), 0);
  // The main window's page closes the main window for real.
  h->onMessage(mainID, R"({"op":"close"})");
  EXPECT_EQ(h->mainWin, 0);
  EXPECT_TRUE(h->wins.empty());
}

TEST_F(Messages, RevealOnlyPathsSavedInThisRun) {
  const std::string saved = home.path() + "/Downloads/informe.pdf";
  h->transfers.saved.add(saved);
  struct Case {
    std::string path;
    bool reveals;
  };
  const Case cases[] = {
      {saved, true},
      {home.path() + "//Downloads/./informe.pdf", true},
      {home.path() + "/Downloads/otra/../informe.pdf", true},
      {home.path() + "/Downloads/informe.pdf/", true},
      {home.path() + "/Downloads/Informe.pdf", false},
      {home.path() + "/Downloads", false},
      {"Downloads/informe.pdf", false},
      {"/etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) {
    fake::clearCalls();
    h->onMessage(viewerID, R"({"op":"reveal","path":)" + jsString(c.path) + "}");
    if (c.reveals) EXPECT_EQ(fake::calls(), (std::vector<Call>{{"deskReveal", {saved}}})) << "path: " << c.path;
    else EXPECT_TRUE(fake::calls().empty()) << "path: " << c.path;
  }
}

TEST_F(Messages, UnusableMessagesAreDroppedSilently) {
  struct Case {
    int32_t win;
    std::string text;
  };
  const Case cases[] = {
      {99, R"({"op":"version"})"},  // not a registered window
      {0, R"({"op":"attention"})"},
      {mainID, R"({"op":"Version"})"},  // ops are compared exactly
      {mainID, R"({"op":"version "})"},
      {mainID, R"({"op":"no-such-op"})"},
      {mainID, R"({"op":"version"} x)"},  // trailing text
      {mainID, R"({"op":"title","text":"t"}})"},
      {mainID, "{\"op\":\"version\"}\uFFFDjunk"},  // a raw unpaired surrogate, as the shell hands it on
      {mainID, R"({"op":"version","size":1.5})"},  // a bad field drops the whole message
      {mainID, R"({"op":"version","size":"1"})"},
      {mainID, R"({"op":"version","port":1e2})"},
      {mainID, R"({"op":"version","port":9223372036854775808})"},
      {mainID, R"({"op":"version","text":false})"},
      {mainID, R"(["version"])"},
      {mainID, R"("{\"op\":\"version\"}")"},
      {mainID, "null"},
      {mainID, "[object Object]"},  // what postMessage makes of an object
      {mainID, ""},
      {mainID, R"({"op":"version")"},
      {mainID, R"({"op":"tunnel-open","id":"t","kind":"ssh","port":22})"},  // tunnel ops from the main window
      {mainID, R"({"op":"tcp-data","id":"c","data":"AAAA"})"},
      {mainID, R"({"op":"span"})"},
      {viewerID, R"({"op":"span"})"},
  };
  const auto winsBefore = h->wins.size();
  for (const auto& c : cases) {
    fake::clearCalls();
    h->onMessage(c.win, c.text);
    fake::drain();
    EXPECT_TRUE(fake::calls().empty()) << "window " << c.win << ", text " << core::quote(c.text) << " gave "
                                       << fake::calls().size() << " calls, first " << fake::calls()[0].op;
  }
  EXPECT_EQ(h->wins.size(), winsBefore);
  EXPECT_EQ(logText(), "");
}

}  // namespace
