// The close protocol: viewers ask their page, the main window hides, deskCloseWindow closes.
#include "harness.h"
#include "shell/desk.h"

namespace shelltest {
namespace {

// The page defines no ulvoDeskClose, yet a close op arrives as if it had posted one. The window
// goes as a result of that message being handled, so its closing is awaited instead of checked at
// once.
TEST(Close, AViewerWithoutHandlerClosesThroughItsPage) {
  int32_t id = openPage("/plain", "");
  requestClose(id);
  expectMessage(id, "{\"op\":\"close\"}");
  EXPECT_TRUE(waitClosed(id));
}

TEST(Close, AViewerThatIgnoresTheRequestClosesOnTheSecond) {
  int32_t id = openPage("/asks", "<script>function ulvoDeskClose() { chrome.webview.postMessage('asked'); }</script>");
  // This page answers with a text that is not a close op, so the first request alone leaves the
  // window open and visible.
  requestClose(id);
  expectMessage(id, "asked");
  EXPECT_FALSE(wasClosed(id));
  EXPECT_TRUE(visible(id));
  requestClose(id);
  EXPECT_TRUE(wasClosed(id)) << "a second request within 5 s closes without asking";
  // The page's own close op, through the host, closes a viewer too.
  int32_t other = openPage("/decides",
                           "<script>function ulvoDeskClose() {"
                           " chrome.webview.postMessage('{\"op\":\"close\"}'); }</script>");
  pressKey(other, GDK_KEY_w, GDK_CONTROL_MASK);  // "Cerrar ventana"
  EXPECT_TRUE(waitClosed(other));
}

TEST(Close, FiveSecondsLaterThePageIsAskedAgain) {
  int32_t id = openPage("/again-asked",
                        "<script>function ulvoDeskClose() { chrome.webview.postMessage('asked'); }"
                        "function later() { setTimeout(function () {"
                        " chrome.webview.postMessage('later'); }, 5300); }</script>");
  requestClose(id);
  expectMessage(id, "asked");
  // The timer starts only once the first request has reached the page, so its 5300 ms put the
  // second request past the 5 s in which it would close without asking.
  eval(id, "later()");
  expectMessage(id, "later");  // the mark has expired meanwhile
  requestClose(id);
  expectMessage(id, "asked");
  EXPECT_FALSE(wasClosed(id));
}

TEST(Close, TheMainWindowHidesAndComesBackWithItsPage) {
  clearMenuCodes();
  // The variable lives only in this document: reading "kept" after a hide and a show proves that
  // the page was not loaded again.
  int32_t id = openPage("/main", "<h1>Consola</h1><script>var state = 'kept';</script>", 0);
  watchHiding(id);
  requestClose(id);
  EXPECT_TRUE(waitHidden(id, 1));
  EXPECT_FALSE(visible(id));
  deskFocusWindow(id);
  EXPECT_TRUE(visible(id));
  eval(id, "chrome.webview.postMessage(state)");
  expectMessage(id, "kept");
  screenshot(id, "main");

  pressKey(id, GDK_KEY_w, GDK_CONTROL_MASK);  // "Cerrar ventana" closes like the close button
  EXPECT_TRUE(waitHidden(id, 2));
  EXPECT_FALSE(visible(id));
  deskShowMain(0, nullptr);
  EXPECT_TRUE(visible(id));
  EXPECT_FALSE(wasClosed(id));
  // The codes were cleared at the start, so an empty list means that showing an existing main
  // window sends the host nothing.
  EXPECT_TRUE(menuCodes().empty());

  deskCloseWindow(id);
  EXPECT_TRUE(wasClosed(id));
  deskShowMain(0, nullptr);
  EXPECT_EQ(menuCodes(), std::vector<int32_t>{1}) << "no main window: the host is asked to open one";
}

}  // namespace
}  // namespace shelltest
