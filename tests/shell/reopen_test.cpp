// Reopen through the real channel: a second start's request brings back the hidden main window,
// the same window with the same page, as the shell runs it (under X11 and under Wayland).
#include "host/reopen.h"
#include "core/paths.h"
#include "harness.h"
#include "shell/desk.h"

namespace shelltest {
namespace {

TEST(Reopen, TheHiddenMainWindowComesBackWithItsPage) {
  ASSERT_EQ(core::mkdirAll(core::dataDir(), 0700), std::nullopt);
  auto listener = listenForReopen();
  ASSERT_TRUE(listener) << listener.error().text();
  core::TaskGroup tasks;
  serveReopen(tasks, std::move(*listener), showMainFor);
  clearMenuCodes();
  int32_t id = openPage("/reopen", "<h1>Consola</h1>", 0);
  // Set after the load: a reloaded page would not have it.
  eval(id, "window.mark = 'antes'; chrome.webview.postMessage('marked')");
  expectMessage(id, "marked");
  watchHiding(id);
  for (const ReopenRequest& r : {ReopenRequest{false, ""}, ReopenRequest{true, ""}}) {
    SCOPED_TRACE(r.minimized ? "minimized" : "normal");
    requestClose(id);
    ASSERT_TRUE(waitHidden(id, r.minimized ? 2 : 1));
    EXPECT_FALSE(visible(id));
    EXPECT_EQ(askToReopen(r), std::nullopt);
    EXPECT_TRUE(visible(id)) << "shown once the second start has its answer";
    eval(id, "chrome.webview.postMessage(window.mark)");
    expectMessage(id, "antes");
  }
  EXPECT_FALSE(wasClosed(id));
  EXPECT_TRUE(menuCodes().empty()) << "a new main window was asked for";
  screenshot(id, "reopened");
}

}  // namespace
}  // namespace shelltest
