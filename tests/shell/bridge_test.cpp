// The bridge script in a real page: listener rules, deliveries and the life of one document.
#include <cstdlib>
#include <cstring>
#include <functional>

#include "core/json.h"
#include "harness.h"
#include "host/bridge_script.h"
#include "shell/desk.h"
#include "shell/gtk/link.h"
#include "shell/gtk/shell.h"

namespace shelltest {
namespace {

std::string deliver(const std::string& text) {
  return "window.__ulvoDeskDeliver && __ulvoDeskDeliver(" + core::json::stringLiteral(text) + ");";
}

const char* listeners = R"(<script>
var log = [];
function tell(s) { chrome.webview.postMessage(s); }
function flush() { tell(log.join(',')); log = []; }
function a(e) { log.push('a:' + e.data); }
function b(e) { log.push('b:' + e.data); }
function thrower() { throw new Error('listener'); }
function once(e) { log.push('once:' + e.data); chrome.webview.removeEventListener('message', once); }
function late(e) { log.push('late:' + e.data); }
function adder() { log.push('adder'); if (!window.added) { window.added = true; chrome.webview.addEventListener('message', late); } }
var w = chrome.webview;
w.addEventListener('message', a);
w.addEventListener('message', a);
w.addEventListener('Message', b);
w.addEventListener('other', b);
w.addEventListener('message', 'not a function');
w.addEventListener('message', thrower);
w.addEventListener('message', once);
w.addEventListener('message', adder);
w.addEventListener('message', b);
</script>)";

TEST(Bridge, ListenerRules) {
  int32_t id = openPage("/listeners", listeners);
  const struct {
    std::string script;
    std::vector<std::string> want;
  } steps[] = {
      // Twice added runs twice; a throwing listener stops no other; one that removes itself still
      // gets this delivery; one added during a delivery starts with the next.
      {deliver("x") + "flush();", {"a:x,a:x,once:x,adder,b:x"}},
      {deliver("y") + "flush();", {"a:y,a:y,adder,b:y,late:y"}},
      // Removing ignores the type and takes every occurrence.
      {"w.removeEventListener('whatever', a);" + deliver("z") + "flush();", {"adder,b:z,late:z"}},
      // The event is an object with the text in data, nothing else.
      {"w.addEventListener('message', function (e) { tell(Object.keys(e).join('+') + ' ' + typeof e.data); });" +
           deliver("{\"t\":1}") + "flush();",
       {"data string", "adder,b:{\"t\":1},late:{\"t\":1}"}},
      // The delivery function can be neither replaced, deleted nor listed.
      {"tell([typeof window.__ulvoDeskDeliver, Object.keys(window).indexOf('__ulvoDeskDeliver'),"
       " (window.__ulvoDeskDeliver = 1, typeof window.__ulvoDeskDeliver), delete window.__ulvoDeskDeliver].join(' '));",
       {"function -1 function false"}},
  };
  for (const auto& s : steps) {
    eval(id, s.script);
    for (const auto& want : s.want) EXPECT_EQ(nextMessage(id), want) << s.script;
  }
}

TEST(Bridge, DeliveredTextsArriveUnchanged) {
  int32_t id = openPage("/echo",
                        "<script>chrome.webview.addEventListener('message', function (e) {"
                        " chrome.webview.postMessage('echo ' + e.data); });</script>");
  for (std::string text :
       {std::string("</script><b>&amp; & \u2028\u2029 \"'\\ ñ"), std::string("{\"t\":\"x\"}"), std::string("")}) {
    eval(id, deliver(text));
    expectMessage(id, "echo " + text);
  }
}

// The shell's own deliveries: __ulvoDeskDeliver called with the text itself.
TEST(Bridge, DeskDeliverHandsTheTextToTheListeners) {
  int32_t id = openPage("/deliver",
                        "<script>chrome.webview.addEventListener('message', function (e) {"
                        " chrome.webview.postMessage('echo ' + e.data); });</script>");
  std::string chunk;
  for (int i = 0; i < 43692; ++i)
    chunk += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7) % 64];
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"</script><b>&amp; & \u2028\u2029 \"'\\ ñ €", "</script><b>&amp; & \u2028\u2029 \"'\\ ñ €"},
      {"{\"t\":\"x\"} \U0001F600 after", "{\"t\":\"x\"} \U0001F600 after"},  // a pair of UTF-16 units
      {"", ""},
      {"{\"conn\":\"c1\",\"data\":\"" + chunk + "\"}", "{\"conn\":\"c1\",\"data\":\"" + chunk + "\"}"},
      {"a\xFF\xC3"
       "b\xED\xA0\x80"
       "c",
       "a\uFFFD\uFFFDb\uFFFD\uFFFD\uFFFDc"},  // bytes that are not UTF-8
  };
  for (const auto& c : cases) {
    deliverText(id, c.text);
    expectMessage(id, "echo " + c.want);
  }
  // Promise reactions of a listener run before the page's next task, as after any script.
  eval(id,
       "chrome.webview.addEventListener('message', function () { var seen = [];"
       " Promise.resolve().then(function () { seen.push('reaction'); });"
       " setTimeout(function () { chrome.webview.postMessage(seen.join() || 'none'); }, 0); });");
  deliverText(id, "tick");
  expectMessage(id, "echo tick");
  expectMessage(id, "reaction");
}

std::string pageTitle(int32_t id) {
  std::string title;
  onMain([&] { title = shell::text(webkit_web_view_get_title(shell::st().views[id])); });
  return title;
}

// Deliveries reach the top frame only while it shows a document of the console origin: one on
// about:blank, with a listener of its own, gets nothing, while scripts still run there.
TEST(Bridge, DeskDeliverReachesOnlyConsoleDocuments) {
  const std::string listen =
      "var hit = function (e) { document.title = 'hit ' + (e.data || e); };"
      "if (window.chrome && chrome.webview) chrome.webview.addEventListener('message', hit);"
      "else window.__ulvoDeskDeliver = hit;";
  for (const bool console : {true, false}) {
    int32_t id = openPage(console ? "/to-console" : "/to-blank", "");
    if (!console) {
      eval(id, "location.href = 'about:blank';");
      ASSERT_TRUE(waitLoadFinished(id, "about:blank"));
    }
    eval(id, "document.title = 'none';" + listen);
    deliverText(id, "x");
    eval(id, "document.title += '|checked';");
    std::string title;
    for (int i = 0; i < 3000 && (title = pageTitle(id)).find("checked") == std::string::npos; ++i) g_usleep(10000);
    EXPECT_EQ(title, console ? "hit x|checked" : "none|checked") << (console ? "console page" : "about:blank");
  }
}

// A delivery asked for while the page showed an earlier document is meant for that document: the
// page's next document does not get it, whatever made it new (a reload, a navigation, a web
// process that ended and a page loaded again in a new one).
TEST(Bridge, DeliveriesMeantForAnEarlierDocumentAreDropped) {
  const std::string listen =
      "<script>chrome.webview.addEventListener('message', function (e) {"
      " chrome.webview.postMessage('echo ' + e.data); });</script>";
  server().page("/otra", consolePage("/otra", listen));
  int32_t id = openPage("/antes", listen);
  const struct {
    std::string name;
    std::function<void()> renew;
    std::string loaded;
  } cases[] = {
      {"reload", [&] { eval(id, "location.reload();"); }, "loaded /antes"},
      {"navigation", [&] { eval(id, "location.href = '/otra';"); }, "loaded /otra"},
      {"new web process",
       [&] {
         onMain([&] { webkit_web_view_terminate_web_process(shell::st().views.at(id)); });
         EXPECT_TRUE(waitPageGone(id));
         EXPECT_TRUE(waitLoadFinished(id, origin() + "/")) << "no failure page";
         eval(id, "location.href = '/antes';");
       },
       "loaded /antes"},
  };
  for (const auto& c : cases) {
    const uint64_t stamp = shell::deliveryStamp(id);
    c.renew();
    expectMessage(id, c.loaded);
    char* old = static_cast<char*>(std::malloc(6));
    std::memcpy(old, "antes", 6);
    shell::queueDelivery(id, old, 5, stamp);
    deliverText(id, "después");
    EXPECT_EQ(nextMessage(id), "echo después") << c.name;
  }
}

// While the main thread handles a page message its answers are stamped as of that message's
// document; once the handling is over, a delivery from the main thread is stamped as of now again.
// Were the stamp of the last message handled left in force, a page's next document, which posts
// nothing, would never get a delivery from the main thread.
TEST(Bridge, AHandledMessagesStampEndsWithItsHandling) {
  const std::string listen =
      "<script>chrome.webview.addEventListener('message', function (e) {"
      " chrome.webview.postMessage('echo ' + e.data); });</script>";
  server().page("/callada", "<!doctype html><html><body>" + listen + "</body></html>");
  const int32_t id = openPage("/sello", listen);  // its "loaded" message was handled on the main thread
  const uint64_t before = shell::deliveryStamp(id);
  eval(id, "location.href = '/callada';");
  ASSERT_TRUE(waitLoadFinished(id, origin() + "/callada"));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (shell::deliveryStamp(id) == before && std::chrono::steady_clock::now() < deadline)
    onMain([] {});  // the link reader counts the new document; each turn of the main loop waits for events
  ASSERT_GT(shell::deliveryStamp(id), before) << "the new document was never announced";
  onMain([&] { deliverText(id, "desde el hilo principal"); });
  EXPECT_EQ(nextMessage(id), "echo desde el hilo principal");
}

// What the main thread sends another window while it handles one window's message (a viewer's
// close updates the main window's sessions) is meant for that other window's document of now,
// not for the documents there were when the message was read.
TEST(Bridge, AHandledMessagesStampIsOnlyItsOwnWindows) {
  const std::string listen =
      "<script>chrome.webview.addEventListener('message', function (e) {"
      " chrome.webview.postMessage('echo ' + e.data); });</script>";
  const int32_t sender = openPage("/remitente", listen);
  const uint64_t read = shell::deliveryStamp(sender);       // the sender's message is read as of now
  const int32_t other = openPage("/otra-ventana", listen);  // its document is announced later
  onMain([&] {
    const shell::AnsweringAsOf answering(sender, read);
    deliverText(other, "a la otra ventana");
  });
  EXPECT_EQ(nextMessage(other), "echo a la otra ventana");
}

TEST(Bridge, AnExistingWebviewIsLeftAlone) {
  int32_t id = openPage("/again",
                        "<script>chrome.webview.addEventListener('message', function (e) {"
                        " chrome.webview.postMessage('got ' + e.data + ' ' + chrome.webview.mark); });"
                        "chrome.webview.mark = 'mine';</script>");
  // The script run a second time into the same document finds window.chrome.webview.
  eval(id, bridgeScript);
  eval(id, deliver("x"));
  expectMessage(id, "got x mine");
}

TEST(Bridge, AReloadClearsTheListeners) {
  int32_t id = openPage("/reload",
                        "<script>var g = (+sessionStorage.g || 0) + 1; sessionStorage.g = g;"
                        "chrome.webview.addEventListener('message', function (e) {"
                        " chrome.webview.postMessage('gen' + g + ' ' + e.data); });</script>");
  eval(id, deliver("before"));
  expectMessage(id, "gen1 before");
  eval(id, "location.reload();");
  expectMessage(id, "loaded /reload");
  eval(id, deliver("after") + "chrome.webview.postMessage('end');");
  expectMessage(id, "gen2 after");
  expectMessage(id, "end");
}

}  // namespace
}  // namespace shelltest
