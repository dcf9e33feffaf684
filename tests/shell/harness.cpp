// The harness: main() starts the loopback server and the real shell; the tests run on a second
// thread once the shell reported ready, and the run ends through deskQuit when they pass.
#include "harness.h"

#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "host/bridge_script.h"
#include "shell/desk.h"
#include "shell/gtk/main_queue.h"
#include "shell/gtk/opener.h"
#include "shell/gtk/shell.h"

namespace shell {
// The stand-in reports what it was asked to open through a FIFO in HOME.
const char* const opener = ULVO_TEST_OPENER;
}  // namespace shell

namespace shelltest {
namespace {

// Shared between the main thread, where the signal hooks and the goOn callbacks write, and the
// test thread, which reads; every field is guarded by mu. Tests take entries off messages and
// dialogs, while closed, gone, finished, failed and hidden only grow over the run, so a wait on
// those also succeeds for something that happened before it began.
struct Recorded {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::map<int32_t, std::deque<std::string>> messages;
  std::vector<int32_t> closed;
  std::vector<int32_t> gone;  // windows whose page was reported gone
  std::vector<int32_t> menus;
  std::deque<GtkWidget*> dialogs;
  std::map<int32_t, std::vector<std::string>> finished;
  std::map<int32_t, std::vector<int>> failed;
  std::map<int32_t, int> hidden;  // how many times each window was hidden
};

// Created on first use and never deleted, so a callback that comes late in the shutdown still
// finds it.
Recorded& rec() {
  static Recorded* r = new Recorded;
  return *r;
}

// pred runs with mu held: it may read rec() freely, but calling anything that locks mu again, such
// as wasClosed or notify, would deadlock. Returns false when patience ran out with pred still
// false.
template <class Pred>
bool waitUntil(Pred pred) {
  std::unique_lock lock(rec().mu);
  return rec().cv.wait_for(lock, patience, pred);
}

// change runs under mu, so it should only record. Waiters have different predicates, so all are
// woken and each tests its own.
void notify(const std::function<void(Recorded&)>& change) {
  std::lock_guard lock(rec().mu);
  change(rec());
  rec().cv.notify_all();
}

// An emission hook sees the signal for every widget of the process, and params[0] is the widget
// that emitted it. Returning TRUE keeps the hook installed; FALSE would remove it after the first
// widget mapped.
gboolean onMap(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* widget = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (GTK_IS_DIALOG(widget)) notify([&](Recorded& r) { r.dialogs.push_back(GTK_WIDGET(widget)); });
  return TRUE;
}

int32_t idOfEmitter(const GValue* params) { return shell::idOfView(WEBKIT_WEB_VIEW(g_value_get_object(&params[0]))); }

// WebKit also reports WEBKIT_LOAD_FINISHED after a load that failed, so an entry in finished does
// not by itself mean success.
gboolean onLoadChanged(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  if (g_value_get_enum(&params[1]) != WEBKIT_LOAD_FINISHED) return TRUE;
  int32_t id = idOfEmitter(params);
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(g_value_get_object(&params[0])));
  notify([&](Recorded& r) { r.finished[id].push_back(uri ? uri : ""); });
  return TRUE;
}

gboolean onLoadFailed(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  int32_t id = idOfEmitter(params);
  // The signal's arguments are the view, the load event, the failing URI and the error, hence
  // index 3.
  const GError* error = static_cast<const GError*>(g_value_get_boxed(&params[3]));
  notify([&](Recorded& r) { r.failed[id].push_back(error ? error->code : 0); });
  return TRUE;
}

// Set in main before the test thread starts and not changed afterwards, so it is read without a
// lock.
std::string home;
int openedFd = -1;
// Bytes read from the FIFO but not yet returned as a line. Used by nextOpened alone, without a
// lock, so call that from one thread.
std::string openedBuffer;

}  // namespace

HttpServer& server() {
  static HttpServer* s = new HttpServer;
  return *s;
}

std::string origin() { return server().origin(); }

// The path goes into a JavaScript string unescaped, so it must hold no quote or backslash. The
// script posts on load, after the body was parsed: a body that posts while it is parsed gets its
// message in before "loaded", and openPage would then fail.
std::string consolePage(const std::string& path, const std::string& body) {
  return "<!doctype html><html><head><meta charset='utf-8'><title>Prueba</title></head><body>" + body +
         "<script>addEventListener('load', function () { chrome.webview.postMessage(\"loaded " + path +
         "\"); });</script></body></html>";
}

// Because the caller waits, fn may capture its locals by reference. visible and screenshot call
// windowOf, itself an onMain, from inside onMain, so shell::wait has to work on the main thread
// too.
void onMain(const std::function<void()>& fn) { shell::wait(fn); }

// The lock is released between the wait and the pop, so this relies on one thread taking the
// messages of a window.
std::string nextMessage(int32_t id) {
  std::string out;
  bool got = waitUntil([&] { return !rec().messages[id].empty(); });
  if (!got) {
    ADD_FAILURE() << "no message from window " << id;
    return "";
  }
  std::lock_guard lock(rec().mu);
  out = rec().messages[id].front();
  rec().messages[id].pop_front();
  return out;
}

// The message is taken off the queue even when it does not match, so after a mismatch the next
// call looks at the one behind it.
void expectMessage(int32_t id, const std::string& want) { EXPECT_EQ(nextMessage(id), want) << "window " << id; }

bool waitClosed(int32_t id) {
  return waitUntil([&] { return std::find(rec().closed.begin(), rec().closed.end(), id) != rec().closed.end(); });
}

bool wasClosed(int32_t id) {
  std::lock_guard lock(rec().mu);
  return std::find(rec().closed.begin(), rec().closed.end(), id) != rec().closed.end();
}

bool waitPageGone(int32_t id) {
  return waitUntil([&] { return std::find(rec().gone.begin(), rec().gone.end(), id) != rec().gone.end(); });
}

std::vector<int32_t> menuCodes() {
  std::lock_guard lock(rec().mu);
  return rec().menus;
}

// Codes are recorded without a window and stay across tests, so a test that checks them clears
// them first.
void clearMenuCodes() {
  std::lock_guard lock(rec().mu);
  rec().menus.clear();
}

// The code stays in the list: a second wait for the same code returns at once unless
// clearMenuCodes ran between.
bool waitMenuCode(int32_t code) {
  return waitUntil([&] { return std::find(rec().menus.begin(), rec().menus.end(), code) != rec().menus.end(); });
}

int32_t openPage(const std::string& path, const std::string& body, int32_t viewer) {
  // The route must exist before the window asks for it, or the page would be a 404 that never
  // posts "loaded".
  server().page(path, consolePage(path, body));
  int32_t id = deskNewWindow((origin() + path).c_str(), "Prueba", 800, 600, viewer);
  EXPECT_GT(id, 0) << path;
  // Without a window no message can come, so the wait is skipped; the caller still gets the id
  // that was not positive.
  if (id > 0) expectMessage(id, "loaded " + path);
  return id;
}

void eval(int32_t id, const std::string& script) { deskEval(id, script.c_str()); }

// deskDeliver takes the text over in a buffer from malloc.
void deliverText(int32_t id, const std::string& text) {
  // The terminating NUL is copied but not counted: "hola" takes 5 bytes and is delivered with
  // length 4.
  char* t = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(t, text.c_str(), text.size() + 1);
  deskDeliver(id, t, text.size());
}

// Hands out each mapped dialog once, oldest first. A dialog a test does not take stays queued and
// is what the next call returns.
GtkWidget* nextDialog() {
  if (!waitUntil([] { return !rec().dialogs.empty(); })) {
    ADD_FAILURE() << "no dialog appeared";
    return nullptr;
  }
  std::lock_guard lock(rec().mu);
  GtkWidget* d = rec().dialogs.front();
  rec().dialogs.pop_front();
  return d;
}

namespace {

// The dialog's action buttons, in the order they are shown.
void collectButtons(GtkWidget* w, GtkDialog* dialog, std::vector<GtkButton*>& out) {
  // Only a widget with a response id counts as an action button; other buttons inside the dialog
  // are passed over. A match is not searched further.
  if (GTK_IS_BUTTON(w) && gtk_dialog_get_response_for_widget(dialog, w) != GTK_RESPONSE_NONE &&
      gtk_widget_get_visible(w)) {
    out.push_back(GTK_BUTTON(w));
    return;
  }
  if (!GTK_IS_CONTAINER(w)) return;
  // The list belongs to the caller but the widgets in it do not, so only the list is freed.
  GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* k = kids; k; k = k->next) collectButtons(GTK_WIDGET(k->data), dialog, out);
  g_list_free(kids);
}

// Walks live widgets, so it must run on the main thread; both callers wrap it in onMain.
std::vector<GtkButton*> buttonsOf(GtkWidget* dialog) {
  std::vector<GtkButton*> out;
  collectButtons(dialog, GTK_DIALOG(dialog), out);
  return out;
}

}  // namespace

std::vector<std::string> buttonLabels(GtkWidget* dialog) {
  std::vector<std::string> out;
  onMain([&] {
    // A button without a label gives an empty string, so the positions still match the buttons
    // shown.
    for (GtkButton* b : buttonsOf(dialog)) out.push_back(gtk_button_get_label(b) ? gtk_button_get_label(b) : "");
  });
  return out;
}

void click(GtkWidget* dialog, const std::string& label) {
  bool found = false;
  onMain([&] {
    for (GtkButton* b : buttonsOf(dialog)) {
      // found is tested first: once the click is done, which may destroy the dialog, no further
      // button is touched.
      if (!found && gtk_button_get_label(b) && label == gtk_button_get_label(b)) {
        found = true;
        gtk_button_clicked(b);
      }
    }
  });
  EXPECT_TRUE(found) << "no button " << label;
}

std::string nextOpened(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Looked at before the deadline, so lines that came together in one read are returned by the
    // following calls without waiting.
    if (size_t nl = openedBuffer.find('\n'); nl != std::string::npos) {
      std::string line = openedBuffer.substr(0, nl);
      openedBuffer.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{openedFd, POLLIN, 0};
    // A timeout or an interrupted poll leads back to the deadline check, which decides whether to
    // give up.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[1024];
    ssize_t n = read(openedFd, buf, sizeof buf);
    // A read of 0 means that no writer has the FIFO open just now; a later one can still write, so
    // the loop goes on. A line may also come in several pieces.
    if (n > 0) openedBuffer.append(buf, static_cast<size_t>(n));
  }
}

namespace {
void onHide(GtkWidget*, gpointer id) {
  notify([&](Recorded& r) { ++r.hidden[GPOINTER_TO_INT(id)]; });
}
}  // namespace

// Gives 0 for a window that watchHiding was not called for.
int hiddenCount(int32_t id) {
  std::lock_guard lock(rec().mu);
  return rec().hidden[id];
}

void watchHiding(int32_t id) {
  // Each call connects another handler, so watching the same window twice would count each hiding
  // twice.
  onMain([&] { g_signal_connect(windowOf(id), "hide", G_CALLBACK(onHide), GINT_TO_POINTER(id)); });
}

bool waitHidden(int32_t id, int count) {
  return waitUntil([&] { return rec().hidden[id] >= count; });
}

bool waitLoadFinished(int32_t id, const std::string& uri) {
  return waitUntil([&] {
    // The URI is compared as a whole string, so it must be written just as WebKit reports it.
    auto& f = rec().finished[id];
    return std::find(f.begin(), f.end(), uri) != f.end();
  });
}

// Only the number of the error is compared, not its domain.
bool waitLoadFailed(int32_t id, int code) {
  return waitUntil([&] {
    auto& f = rec().failed[id];
    return std::find(f.begin(), f.end(), code) != f.end();
  });
}

void requestClose(int32_t id) {
  onMain([&] {
    auto it = shell::st().windows.find(id);
    // A failed ASSERT leaves only the lambda; the test itself goes on after requestClose.
    ASSERT_NE(it, shell::st().windows.end());
    GdkEvent* e = gdk_event_new(GDK_DELETE);
    // gdk_event_free drops a reference to the event's window, so the event needs one of its own;
    // without it the live window would lose a reference.
    e->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(it->second))));
    e->any.send_event = TRUE;
    gtk_main_do_event(e);
    gdk_event_free(e);
  });
}

void pressKey(int32_t id, guint keyval, GdkModifierType mods) {
  onMain([&] {
    auto it = shell::st().windows.find(id);
    ASSERT_NE(it, shell::st().windows.end());
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    guint16 keycode = 0;
    // Takes the first key of the keymap that yields keyval; the keycode stays 0 when there is
    // none.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys, &n) &&
        n)
      keycode = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* e = gdk_event_new(type);
      e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(it->second))));
      e->key.time = GDK_CURRENT_TIME;
      e->key.state = mods;
      // Nothing derives keyval from the modifiers, so the caller passes the shifted symbol itself:
      // GDK_KEY_Z together with the Ctrl and Shift masks.
      e->key.keyval = keyval;
      e->key.hardware_keycode = keycode;
      // An event built by hand has no device until one is set; a real key event comes from the
      // seat's keyboard.
      gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
      gtk_main_do_event(e);
      gdk_event_free(e);
    }
  });
}

std::string captureStderr(const std::function<void()>& fn) {
  // Text buffered earlier must go out before descriptor 2 is switched, or it would count as
  // written by fn.
  fflush(stderr);
  int saved = dup(2);
  const std::string path = home + "/stderr";
  int file = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  // Redirecting the descriptor rather than the stream also catches what libraries and other
  // threads write to it meanwhile.
  dup2(file, 2);
  fn();
  // Again before switching back, so that what fn left in the buffer ends up in the file.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(file);
  std::string err = readFile(path);
  std::fputs(err.c_str(), stderr);
  return err;
}

// Null for an id that is not among the shell's windows. The pointer is looked up on the main
// thread and should be used there.
GtkWindow* windowOf(int32_t id) {
  GtkWindow* w = nullptr;
  onMain([&] {
    auto it = shell::st().windows.find(id);
    if (it != shell::st().windows.end()) w = it->second;
  });
  return w;
}

bool visible(int32_t id) {
  bool v = false;
  onMain([&] { v = gtk_widget_get_visible(GTK_WIDGET(windowOf(id))); });
  return v;
}

void screenshot(int32_t id, const std::string& name) {
  // After the page drew two frames, and the window was drawn twice more since.
  eval(id,
       "requestAnimationFrame(function () { requestAnimationFrame(function () {"
       " chrome.webview.postMessage('painted'); }); });");
  expectMessage(id, "painted");
  // Static because the handler below is a lambda turned into a plain function pointer, which
  // cannot capture. It is raised inside notify, so waitUntil sees it change.
  static int painted;
  gulong handler = 0;
  GdkFrameClock* clock = nullptr;
  onMain([&] {
    painted = 0;
    GtkWidget* w = GTK_WIDGET(windowOf(id));
    clock = gtk_widget_get_frame_clock(w);
    handler =
        g_signal_connect(clock, "after-paint",
                         G_CALLBACK(+[](GdkFrameClock*, gpointer) { notify([](Recorded&) { ++painted; }); }), nullptr);
    // An idle window paints no frame by itself; the redraw is what makes after-paint come.
    gtk_widget_queue_draw(w);
  });
  // The first frame of a new window can come before its layout settled: take the second.
  EXPECT_TRUE(waitUntil([] { return painted >= 1; })) << "window not drawn";
  onMain([&] { gtk_widget_queue_draw(GTK_WIDGET(windowOf(id))); });
  EXPECT_TRUE(waitUntil([] { return painted >= 2; })) << "window not drawn";
  // A handler left connected would add to painted during the next screenshot.
  onMain([&] { g_signal_handler_disconnect(clock, handler); });
  onMain([&] {
    auto it = shell::st().windows.find(id);
    // A window that is gone by now gives no picture, and no test failure either.
    if (it == shell::st().windows.end()) return;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(it->second));
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw));
    if (!shot) return;
    std::filesystem::create_directories(ULVO_BINARY_DIR "/shell-screens");
    gdk_pixbuf_save(shot, (ULVO_BINARY_DIR "/shell-screens/" + name + ".png").c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
  });
}

}  // namespace shelltest

using namespace shelltest;

// The scripted host. A page's {"op":"close"} closes its window, as the real host does.
extern "C" {

void goOnReady(void) {
  g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, onMap, nullptr, nullptr);
  // WebKit's signals exist only once the class is initialised; before that g_signal_lookup would
  // return 0 for them.
  g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
  g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0, onLoadChanged, nullptr, nullptr);
  g_signal_add_emission_hook(g_signal_lookup("load-failed", WEBKIT_TYPE_WEB_VIEW), 0, onLoadFailed, nullptr, nullptr);
  // Last, because it lets the tests start: no window they open can then slip past the hooks.
  notify([](Recorded& r) { r.ready = true; });
}

void goOnMenu(int32_t code) {
  notify([&](Recorded& r) { r.menus.push_back(code); });
}

void goOnMessage(int32_t id, const char* text) {
  notify([&](Recorded& r) { r.messages[id].push_back(text); });
  // Runs after notify has released mu, so goOnWindowClosed can lock it even if closing calls it at
  // once. Only this exact spelling closes the window.
  if (std::string(text) == "{\"op\":\"close\"}") deskCloseWindow(id);
}

// Every message goes on to the main thread, where the tests see it.
int goOnLinkMessage(int32_t, const char*) { return 0; }

void goOnWindowClosed(int32_t id) {
  notify([&](Recorded& r) { r.closed.push_back(id); });
}

void goOnPageGone(int32_t id) {
  notify([&](Recorded& r) { r.gone.push_back(id); });
}

}  // extern "C"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display, server or temporary home.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  // No session bus and no accessibility bus: the shell must run without them, as in CI.
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  // The environment is set before any thread starts, since setenv must not race with getenv, and
  // before the shell reads it.
  setenv("NO_AT_BRIDGE", "1", 1);
  std::string tmpl = (std::filesystem::temp_directory_path() / "ulvo-shell-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, so tmpl then holds the real path.
  if (!mkdtemp(tmpl.data())) return 2;
  home = tmpl;
  setenv("HOME", home.c_str(), 1);
  const std::string fifo = home + "/opened.fifo";
  // Must exist before the open below, where O_NONBLOCK lets the call return although nobody writes
  // yet.
  mkfifo(fifo.c_str(), 0600);
  // Held open for reading all along, so the stand-in never blocks on its write.
  openedFd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // The first call starts listening, so the port is known before the tests or the shell ask for
  // origin().
  server();

  // The main thread is taken by the shell's loop, so the tests need a thread of their own.
  std::thread([] {
    waitUntil([] { return rec().ready; });
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    // With an error code given, a file that cannot be removed does not throw and end the run.
    std::filesystem::remove_all(home, ec);
    if (rc != 0) {
      // _exit flushes no streams, so that is done first. It ends the process with the tests' code
      // while the main thread is still in its loop, without running destructors under it.
      std::fflush(nullptr);
      _exit(rc);
    }
    deskQuit();
  }).detach();
  deskRun("ULVO Desk", origin().c_str(), bridgeScript, 0);
  return 3;  // deskRun never returns
}
