// Page messages: only the top frame of a console document reaches the host, with texts as posted.
#include "core/json.h"
#include "harness.h"
#include "shell/desk.h"
#include "shell/gtk/shell.h"

namespace shelltest {
namespace {

TEST(Messages, OnlyTheTopFrameOfTheConsoleReachesTheHost) {
  // The iframe has no bridge of its own; what it posts through its parent's is the top frame's.
  server().page("/msg-frame",
                "<script>try { window.webkit.messageHandlers.ulvo.postMessage('iframe'); } catch (e) {}"
                "try { window.chrome.webview.postMessage('iframe'); } catch (e) {}"
                "parent.chrome.webview.postMessage('via parent');</script>");
  server().page("/msg", consolePage("/msg", "<iframe id='f' src='/msg-frame'></iframe>"));
  int32_t id = deskNewWindow((origin() + "/msg").c_str(), "Prueba", 800, 600, 1);
  ASSERT_GT(id, 0);
  expectMessage(id, "via parent");
  expectMessage(id, "loaded /msg");

  eval(id,
       "var blank = document.createElement('iframe'); document.body.appendChild(blank);"
       "var f = document.getElementById('f').contentWindow, inner = blank.contentWindow;"
       "chrome.webview.postMessage([typeof f.webkit, typeof f.chrome, typeof inner.webkit, typeof inner.chrome].join(' '));");
  expectMessage(id, "undefined undefined undefined undefined");

  // Bodies that are not strings are dropped; the bridge's string conversion gets through.
  eval(id,
       "var h = window.webkit.messageHandlers.ulvo; h.postMessage({a: 1}); h.postMessage(7); h.postMessage(null);"
       "h.postMessage('directo');");
  expectMessage(id, "directo");

  // A top-frame document off the console origin: about:blank is dropped, the console page that
  // comes back afterwards is heard again.
  eval(id, "location.href = 'about:blank';");
  ASSERT_TRUE(waitLoadFinished(id, "about:blank"));
  eval(id, "try { chrome.webview.postMessage('desde about:blank'); } finally { location.href = '" + origin() + "/msg'; }");
  expectMessage(id, "via parent");
  expectMessage(id, "loaded /msg");
}

TEST(Messages, TextsArriveAsPosted) {
  int32_t id = openPage("/texts", "");
  eval(id,
       "var p = chrome.webview.postMessage;"
       "p('</script> & \\u2028 ñ \"q\" \\\\'); p(42); p({a: 1}); p(undefined); p('a\\u0000b');"
       "window.webkit.messageHandlers.ulvo.postMessage(); p('fin');");
  expectMessage(id, "</script> & \u2028 ñ \"q\" \\");
  expectMessage(id, "42");
  expectMessage(id, "[object Object]");
  expectMessage(id, "undefined");
  expectMessage(id, "a");  // cut at the first NUL
  expectMessage(id, "fin");  // a post without a value is dropped
}

// The whole string arrives, each unpaired surrogate as U+FFFD: a text once arrived cut at the
// first one, and a message cut that way was taken for a whole one.
TEST(Messages, UnpairedSurrogatesArriveAsReplacementCharacters) {
  int32_t id = openPage("/surrogates", "");
  const struct {
    const char* posted;  // a script expression
    std::string want;
  } cases[] = {
      {"'{\"op\":\"version\"}' + '\\uD800' + 'junk'", "{\"op\":\"version\"}\uFFFDjunk"},
      {"'{\"op\":\"title\",\"text\":\"a' + '\\uD800' + 'b\"}'", "{\"op\":\"title\",\"text\":\"a\uFFFDb\"}"},
      {"'\\ud800x'", "\uFFFDx"},
      {"'x\\udc00'", "x\uFFFD"},
      {"'\\udc00\\ud800'", "\uFFFD\uFFFD"},        // the wrong order is no pair
      {"'\\ud83d\\ude00 \\u00f1'", "\U0001F600 ñ"},  // a pair is one character
      {"'\\ud800\\u0000después'", "\uFFFD"},
  };
  for (const auto& c : cases) {
    eval(id, std::string("chrome.webview.postMessage(") + c.posted + ")");
    EXPECT_EQ(nextMessage(id), c.want) << c.posted;
  }
}

// The URL a message is judged by comes from the engine, not from script: a blob: document that
// replaced Function.prototype.call (which the check once went through) is still a blob: document.
TEST(Messages, TheDocumentURLCannotBeForged) {
  int32_t id = openPage("/forja", "");
  server().page("/vuelta", consolePage("/vuelta", ""));
  const std::string blob =
      "<script>Function.prototype.call = Function.prototype.apply = function () { return '" + origin() +
      "/forja'; };"
      "Object.defineProperty(Document.prototype, 'URL', {get: function () { return '" + origin() + "/forja'; }});"
      "window.webkit.messageHandlers.ulvo.postMessage('desde blob');"
      "chrome.webview.postMessage('desde blob por el puente');"
      "location.href = '" + origin() + "/vuelta';</script>";
  eval(id, "location.href = URL.createObjectURL(new Blob([" + core::json::stringLiteral(blob) +
               "], {type: 'text/html'}));");
  // The blob document ran (it came back), and nothing it posted was heard.
  expectMessage(id, "loaded /vuelta");
}

// What the extension sends is judged by the document URL it names alone: a message that names
// none is dropped, even from a view that shows a console page (the view's own URI may name a
// load still under way).
TEST(Messages, OnlyMessagesNamingAConsoleDocumentReachTheHost) {
  int32_t id = openPage("/sin-url", "");
  const struct {
    std::string url, body;
  } dropped[] = {{"", "sin URL"}, {"about:blank", "desde about:blank"}, {"http://127.0.0.2/", "de otro origen"}};
  auto deliver = [&](const std::string& url, const std::string& body) {
    onMain([&] {
      WebKitUserMessage* m = webkit_user_message_new("ulvo", g_variant_new("(sbs)", body.c_str(), TRUE, url.c_str()));
      g_object_ref_sink(m);
      gboolean handled = FALSE;
      g_signal_emit_by_name(shell::st().views[id], "user-message-received", m, &handled);
      g_object_unref(m);
    });
  };
  for (const auto& c : dropped) deliver(c.url, c.body);
  deliver(origin() + "/sin-url", "con URL");
  expectMessage(id, "con URL");
}

}  // namespace
}  // namespace shelltest
