// The windows: opening, the two tables, the close protocol and the small window operations.
#include <string>

#include "core/text.h"
#include "shell/desk.h"
#include "shell/gtk/main_queue.h"
#include "shell/gtk/shell.h"

namespace shell {
namespace {

// Evaluated in a viewer's page when the user asks to close its window; the page decides.
constexpr const char* closeRequestScript =
    "window.ulvoDeskClose ? ulvoDeskClose() : window.webkit.messageHandlers.ulvo.postMessage('{\"op\":\"close\"}')";

// Window systems carry a title in one request or message: an X server refuses a property
// larger than its request limit (BadLength ends the process), Wayland messages stop near 4 KiB,
// and window managers cut far sooner. Every title the shell sets is cut here to a length all of
// them take, at a character boundary, whoever asked for it.
constexpr size_t maxTitleBytes = 1024;

std::string windowTitle(std::string_view title) { return std::string(core::cutUTF8(title, maxTitleBytes)); }

gboolean expirePending(gpointer id) {
  st().closePending.erase(GPOINTER_TO_INT(id));
  return G_SOURCE_REMOVE;
}

// The close button and "Cerrar ventana". TRUE keeps the window open.
gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer) {
  State& s = st();
  int32_t id = idOfWindow(GTK_WINDOW(widget));
  if (id == 0 || s.quitting) return FALSE;
  if (id == s.mainID) {
    // The main window only hides: it keeps its id, its page and its place in both tables.
    gtk_widget_hide(widget);
    return TRUE;
  }
  if (s.closePending.contains(id)) return FALSE;
  s.closePending.insert(id);
  // Milliseconds: a seconds timer may fire up to a second late.
  g_timeout_add(5000, expirePending, GINT_TO_POINTER(id));
  if (s.views.contains(id)) sendScript(id, closeRequestScript);
  return TRUE;
}

// Every close ends here, whatever closed the window.
void onDestroy(GtkWidget* widget, gpointer) {
  State& s = st();
  int32_t id = idOfWindow(GTK_WINDOW(widget));
  if (id == 0) return;
  if (auto v = s.views.find(id); v != s.views.end()) g_signal_handlers_disconnect_by_data(v->second, handlerTag());
  s.views.erase(id);
  s.windows.erase(id);
  s.closePending.erase(id);
  forgetPage(id);
  refreshWindowList();
  goOnWindowClosed(id);
}

// The page gets the first look at every key. The focused web view takes each key event and later
// hands the ones its page left unhandled back to this window; only then do the window's
// accelerators (the menu keys) and key bindings run, so a page can keep Ctrl+C or Ctrl+W for
// itself (a viewer passes them to the remote machine). GtkWindow's own handler would run the
// accelerators first, and it must not run at all here: it would give a handed-back key to the web
// view once more.
gboolean onKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer) {
  GtkWindow* window = GTK_WINDOW(widget);
  if (!gtk_window_propagate_key_event(window, event) && !gtk_window_activate_key(window, event))
    gtk_bindings_activate_event(G_OBJECT(widget), event);
  return TRUE;
}

// The urgency hint of an attention request lasts until any window is focused.
gboolean onFocusIn(GtkWidget*, GdkEvent*, gpointer) {
  for (auto& [id, w] : st().windows) gtk_window_set_urgency_hint(w, FALSE);
  return FALSE;
}

GtkWindow* newWindow(WebKitWebView* view, const std::string& title, int32_t width, int32_t height) {
  assertMainThread();
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_application(window, st().app);
  gtk_window_set_title(window, windowTitle(title).c_str());
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* bar = newMenuBar(window, view);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  // width x height is the page's area; the menu bar comes on top of it.
  int barHeight = 0;
  gtk_widget_show_all(bar);
  gtk_widget_get_preferred_height(bar, nullptr, &barHeight);
  gtk_window_set_default_size(window, width, height + barHeight);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(onFocusIn), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(onKeyPress), nullptr);
  return window;
}

}  // namespace

int32_t idOfWindow(GtkWindow* w) {
  for (auto& [id, win] : st().windows)
    if (win == w) return id;
  return 0;
}

int32_t idOfView(WebKitWebView* v) {
  for (auto& [id, view] : st().views)
    if (view == v) return id;
  return 0;
}

void presentWindow(GtkWindow* w) {
  assertMainThread();
  gtk_window_deiconify(w);
  gtk_widget_show(GTK_WIDGET(w));
  gtk_window_present(w);
}

// Mapped without the focus: on X11 the window then carries a user time of 0, which window
// managers take as "do not focus"; it is not activated either.
void showWithoutFocus(GtkWindow* w) {
  assertMainThread();
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_window_deiconify(w);
  gtk_widget_show(GTK_WIDGET(w));
  gtk_window_set_focus_on_map(w, TRUE);
}

}  // namespace shell

using namespace shell;

extern "C" {

int32_t deskNewWindow(const char* url, const char* title, int32_t width, int32_t height, int32_t viewer) {
  const std::string u = text(url), t = text(title);
  int32_t id = 0;
  wait([&] {
    State& s = st();
    if (!core::sameOrigin(u, s.origin)) return;
    if (!s.context) createContext();
    WebKitWebView* view = newWebView();
    GtkWindow* window = newWindow(view, t, width, height);
    id = s.nextID++;
    s.windows[id] = window;
    s.views[id] = view;
    if (!viewer) s.mainID = id;
    refreshWindowList();
    webkit_web_view_load_uri(view, u.c_str());
    gtk_widget_show_all(GTK_WIDGET(window));
    gtk_window_present(window);
  });
  return id;
}

void deskSetTitle(int32_t id, const char* title) {
  const std::string t = windowTitle(text(title));
  wait([&] {
    auto it = st().windows.find(id);
    if (it == st().windows.end()) return;
    gtk_window_set_title(it->second, t.c_str());
    refreshWindowList();
  });
}

// Closes without asking: destroying the window runs onDestroy, which tells the host, before
// this returns.
void deskCloseWindow(int32_t id) {
  wait([id] {
    auto it = st().windows.find(id);
    if (it != st().windows.end()) gtk_widget_destroy(GTK_WIDGET(it->second));
  });
}

void deskFocusWindow(int32_t id) {
  wait([id] {
    auto it = st().windows.find(id);
    if (it != st().windows.end()) presentWindow(it->second);
  });
}

}  // extern "C"
