// The main queue: queued operations keep their call order and never run inside the call.
#include <thread>

#include "harness.h"
#include "shell/desk.h"
#include "shell/gtk/shell.h"

namespace shelltest {
namespace {

std::string sessionsLine() {
  std::string out;
  onMain([&] { out = gtk_menu_item_get_label(GTK_MENU_ITEM(shell::st().sessionsItem)); });
  return out;
}

// Scripts (deskEval) and deliveries (deskDeliver) share one queue and one way into the page.
TEST(MainQueue, ScriptsRunInCallOrderFromEveryThread) {
  int32_t id = openPage("/order",
                        "<script>chrome.webview.addEventListener('message', function (e) {"
                        " chrome.webview.postMessage(e.data); });</script>");
  constexpr int n = 300;
  auto post = [id](const std::string& prefix) {
    for (int i = 0; i < n; ++i) {
      const std::string text = prefix + std::to_string(i);
      if (i % 3 == 0) deliverText(id, text);
      else eval(id, "chrome.webview.postMessage('" + text + "')");
      if (i % 50 == 0) deskSetSessions(i);
    }
  };
  std::thread other(post, "b");
  post("a");
  other.join();
  int nextA = 0, nextB = 0;
  for (int i = 0; i < 2 * n; ++i) {
    std::string m = nextMessage(id);
    if (m.empty()) break;
    int& next = m[0] == 'a' ? nextA : nextB;
    ASSERT_EQ(m.substr(1), std::to_string(next)) << "from thread " << m[0];
    ++next;
  }
  EXPECT_EQ(nextA, n);
  EXPECT_EQ(nextB, n);
}

TEST(MainQueue, QueuedWorkWaitsEvenOnTheMainThreadAndWaitingWorkDoesNot) {
  int32_t id = openPage("/queued", "");
  deskSetSessions(0);
  EXPECT_EQ(sessionsLine(), "Sesiones abiertas: 0");
  std::string during, title;
  onMain([&] {
    deskSetSessions(3);
    during = gtk_menu_item_get_label(GTK_MENU_ITEM(shell::st().sessionsItem));
    deskSetTitle(id, "En seguida");
    title = gtk_window_get_title(shell::st().windows[id]);
  });
  EXPECT_EQ(during, "Sesiones abiertas: 0");
  EXPECT_EQ(title, "En seguida");
  // Work queued from here runs after the queued call.
  EXPECT_EQ(sessionsLine(), "Sesiones abiertas: 3");

  // An attention request marks every window unless one is already active, and then none.
  onMain([] {
    for (auto& [wid, w] : shell::st().windows) gtk_window_set_urgency_hint(w, FALSE);
  });
  deskAttention();
  onMain([&] {
    bool active = false, anyUrgent = false, allUrgent = true;
    for (auto& [wid, w] : shell::st().windows) {
      active = active || gtk_window_is_active(w);
      anyUrgent = anyUrgent || gtk_window_get_urgency_hint(w);
      allUrgent = allUrgent && gtk_window_get_urgency_hint(w);
    }
    if (active) EXPECT_FALSE(anyUrgent) << "a window is active, yet the request marked one";
    else EXPECT_TRUE(allUrgent) << "no window is active, yet the request left one unmarked";
  });
}

}  // namespace
}  // namespace shelltest
