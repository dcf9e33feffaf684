// The navigation policy, new windows, ignored responses, the load-failure page and a web process
// that ends.
#include <atomic>
#include <future>

#include "harness.h"
#include "shell/desk.h"
#include "shell/gtk/shell.h"

namespace shelltest {
namespace {

size_t openWindows() {
  size_t n = 0;
  onMain([&] { n = shell::st().windows.size(); });
  return n;
}

TEST(Navigation, OnlyLinkClicksLeaveAndThenForTheBrowser) {
  const std::string other = "http://localhost:" + std::to_string(server().port());
  std::atomic<int> scripted{0};
  server().route("/scripted", [&] {
    ++scripted;
    return Reply{"no"};
  });
  const size_t before = openWindows();
  int32_t id = openPage("/nav", "<a id='out' href='" + other +
                                    "/fuera'>fuera</a>"
                                    "<a id='blank' target='_blank' href='" +
                                    other +
                                    "/nueva'>nueva</a>"
                                    "<a id='mail' href='mailto:ana@example.com'>correo</a>"
                                    "<a id='same' target='_blank' href='/nav-popup'>misma</a>"
                                    "<script>function tell(s) { chrome.webview.postMessage(s); }"
                                    "function click(a) { document.getElementById(a).click(); }</script>");
  eval(id, "click('out')");
  EXPECT_EQ(nextOpened(), other + "/fuera");

  // A script, a mail link and a same-origin pop-up go nowhere; the next link click comes first.
  eval(id, "location.href = '" + other +
               "/scripted'; click('mail'); click('same'); tell(String(window.open('/nav-popup')));");
  expectMessage(id, "null");
  eval(id, "click('blank')");
  EXPECT_EQ(nextOpened(), other + "/nueva");
  eval(id, "tell(location.pathname)");
  expectMessage(id, "/nav");
  EXPECT_EQ(scripted.load(), 0);
  EXPECT_EQ(openWindows(), before + 1);

  // about:blank frames and blob documents load normally.
  eval(id,
       "var f = document.createElement('iframe');"
       "f.src = URL.createObjectURL(new Blob(['<p>blob</p>'], {type: 'text/html'}));"
       "f.onload = function () { tell('blob ' + f.contentDocument.body.textContent); };"
       "document.body.appendChild(f);"
       "var g = document.createElement('iframe'); g.src = 'about:blank';"
       "g.onload = function () { tell('blank ' + g.contentDocument.URL); };"
       "document.body.appendChild(g);");
  std::vector<std::string> got = {nextMessage(id), nextMessage(id)};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"blank about:blank", "blob blob"}));
}

TEST(Navigation, AResponseTheViewCannotShowChangesNothing) {
  server().route("/archivo.bin", [] { return Reply{std::string(4096, 'x'), "application/octet-stream"}; });
  int32_t id = openPage("/keeps", "<a id='bin' href='/archivo.bin'>archivo</a><script>var mine = 'kept';</script>");
  eval(id, "document.getElementById('bin').click()");
  // WebKit reports the ignored response as a load interrupted by the policy.
  ASSERT_TRUE(waitLoadFailed(id, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE));
  // The same document is still there a while later (a failure page would have replaced it).
  eval(id, "setTimeout(function () { chrome.webview.postMessage(location.pathname + ' ' + mine); }, 300)");
  expectMessage(id, "/keeps kept");
}

TEST(Navigation, ACancelledLoadChangesNothing) {
  // The slow page answers only once the test let it; by then its load was cancelled.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> asked;
  server().route("/lenta", [&, released] {
    asked.set_value();
    released.wait();
    return Reply{"tarde"};
  });
  int32_t id = openPage("/antes", "");
  eval(id, "location.href = '/lenta';");
  ASSERT_EQ(asked.get_future().wait_for(patience), std::future_status::ready);
  server().page("/despues", consolePage("/despues", ""));
  eval(id, "location.href = '/despues';");
  // A failure page for the cancelled load would in turn cancel this one.
  expectMessage(id, "loaded /despues");
  EXPECT_TRUE(waitLoadFailed(id, WEBKIT_NETWORK_ERROR_CANCELLED));
  eval(id, "chrome.webview.postMessage(location.pathname)");
  expectMessage(id, "/despues");
  release.set_value();
}

TEST(Navigation, AFailedLoadShowsTheFailurePage) {
  std::atomic<int> tries{0};
  server().route("/falla'x", [&] {
    if (tries++ == 0) return Reply{"", "", true};
    return Reply{consolePage("/falla'x", "")};
  });
  // The failure line goes to standard error.
  int32_t id = 0;
  bool shown = false;
  const std::string err = captureStderr([&] {
    id = deskNewWindow((origin() + "/falla'x").c_str(), "Prueba", 800, 600, 1);
    shown = id > 0 && waitLoadFinished(id, origin() + "/");
  });
  ASSERT_GT(id, 0);
  ASSERT_TRUE(shown) << "no failure page";
  screenshot(id, "failure");
  EXPECT_NE(err.find("ULVO Desk: fallo de carga: "), std::string::npos) << err;

  // The page is of the console origin: it has the bridge and its messages are heard.
  eval(id,
       "chrome.webview.postMessage([document.querySelector('h2').textContent, document.querySelectorAll('p').length,"
       " document.querySelector('a').textContent, document.querySelector('a').getAttribute('href'),"
       " document.body.getAttribute('style')].join('|'))");
  expectMessage(id, "No se puede abrir la consola|2|Reintentar|" + origin() + "/falla'x|" +
                        "font:15px -apple-system;margin:15vh 10vw;color:#333");
  // "Reintentar" is a link to the failing URL under the ordinary policy.
  eval(id, "document.querySelector('a').click()");
  expectMessage(id, "loaded /falla'x");
}

// A page whose web process ended once left its window blank for good, and the host never heard.
TEST(Navigation, AWebProcessThatEndsShowsTheFailurePage) {
  int32_t id = openPage("/proceso", "");
  const std::string err = captureStderr([&] {
    onMain([&] { webkit_web_view_terminate_web_process(shell::st().views.at(id)); });
    EXPECT_TRUE(waitPageGone(id)) << "the host was not told";
    EXPECT_TRUE(waitLoadFinished(id, origin() + "/")) << "no failure page";
  });
  EXPECT_NE(err.find("ULVO Desk: fallo de carga: El proceso de la página ha terminado"), std::string::npos) << err;
  eval(id,
       "chrome.webview.postMessage([document.querySelector('h2').textContent, document.querySelector('p').textContent,"
       " document.querySelector('a').textContent, document.querySelector('a').getAttribute('href')].join('|'))");
  expectMessage(
      id, "No se puede abrir la consola|El proceso de la página ha terminado|Reintentar|" + origin() + "/proceso");
  // "Reintentar" loads the page again, in a new web process.
  eval(id, "document.querySelector('a').click()");
  expectMessage(id, "loaded /proceso");
  EXPECT_FALSE(wasClosed(id));
}

}  // namespace
}  // namespace shelltest
