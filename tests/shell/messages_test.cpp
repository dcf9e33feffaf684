// Page messages: only the top frame of a console document reaches the host, with texts as posted.
#include "harness.h"
#include "shell/desk.h"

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
       "p('</script> & \\u2028 ñ \"q\" \\\\'); p(42); p({a: 1}); p(undefined); p('a\\u0000b'); p('\\ud800x');");
  expectMessage(id, "</script> & \u2028 ñ \"q\" \\");
  expectMessage(id, "42");
  expectMessage(id, "[object Object]");
  expectMessage(id, "undefined");
  expectMessage(id, "a");  // cut at the first NUL
  expectMessage(id, "");  // not valid Unicode: arrives empty
}

}  // namespace
}  // namespace shelltest
