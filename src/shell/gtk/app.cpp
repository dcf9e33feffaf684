// The application: deskRun, the launch callback, quitting, attention and the sessions line.
#include <glib-unix.h>
#include <glob.h>
#include <unistd.h>

#include <cassert>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "build_settings.h"
#include "core/task.h"
#include "shell/desk.h"
#include "shell/gtk/main_queue.h"
#include "shell/gtk/shell.h"

extern "C" void ulvo_icons_register_resource(void);

namespace shell {

State& st() {
  static State* s = new State;  // never destroyed: it lives until the process ends
  return *s;
}

void assertMainThread() { assert(core::onMainThread()); }

// Quitting ends the process here, with _exit, once the host has seen its queued saves to disk:
// the host's background tasks (tunnel readers, update checks) have an owner that stops and joins
// them, but a join here could hang, since a task may be waiting for a dialog of this very thread
// or be inside a download that no stop interrupts; exit()'s static destructors and atexit
// handlers would run under tasks still inside the host record or the logger; and a modal
// dialog's nested loop would keep the outer loop from ever returning. Nothing else needs saving
// (log records are written whole at once); the kernel releases the instance lock, and the web
// processes end when their socket closes.
void endProcess() {
  st().quitting = true;
  std::fflush(nullptr);
  _exit(0);
}

namespace {

gboolean onSignal(gpointer) { endProcess(); }

// WebKit's DMA-BUF renderer paints nothing where there is no GPU render node (Xvfb, software
// GL: the window stays blank without any error). There the older renderer is used; a value the
// user set stays as it is.
void chooseRenderer() {
  glob_t nodes;
  const bool gpu = glob("/dev/dri/renderD*", 0, nullptr, &nodes) == 0 && nodes.gl_pathc > 0;
  globfree(&nodes);
  if (!gpu) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

// The icon the program carries (icons.gresource.xml): the theme finds it under the bundle
// identifier even where it is not installed, for the windows and the About dialog alike.
void addOwnIcon() {
  ulvo_icons_register_resource();
  gtk_icon_theme_add_resource_path(gtk_icon_theme_get_default(), "/ulvo-desk/icons");
}

void onStartup(GApplication*, gpointer) {
  addOwnIcon();
  buildMenus();
  buildStatusItem();
}

// The only launch there is: the application is never unique, so no second activation arrives
// from outside (a second start reaches the host's reopen channel instead); a later one (none is
// expected) is treated as a reopen.
void onActivate(GApplication*, gpointer) {
  if (st().ready) {
    deskShowMain(0, nullptr);
    return;
  }
  st().ready = true;
  goOnReady();
}

}  // namespace
}  // namespace shell

using namespace shell;

extern "C" {

void deskRun(const char* appName, const char* consoleOrigin, const char* bridgeScript, int32_t minimized) {
  // On Linux nothing is presented at launch in either case: the first window the host opens in
  // goOnReady is what comes to the front, so the minimized start needs no step of its own.
  (void)minimized;
  startMainQueue();
  chooseRenderer();
  State& s = st();
  s.appName = text(appName);
  s.originText = text(consoleOrigin);
  s.origin = core::originOf(s.originText);
  s.bridgeScript = text(bridgeScript);

  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, onSignal, nullptr);

  // The windows' class (X11 WM_CLASS) and application id (Wayland) are the bundle identifier,
  // the name of the desktop entry, so the desktop groups them under its entry and icon.
  g_set_prgname(build::bundleID);
  gdk_set_program_class(build::bundleID);
  gtk_window_set_default_icon_name(build::bundleID);
  // Not unique: the instance lock of start-up is the only single-instance rule, and the
  // application must run without a session bus.
  s.app = gtk_application_new(build::bundleID, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(s.app, "startup", G_CALLBACK(onStartup), nullptr);
  g_signal_connect(s.app, "activate", G_CALLBACK(onActivate), nullptr);
  // Registered on the session bus, even a non-unique application exports its actions and its
  // activation there, so that any process of the user could send menu codes or quit it; no one
  // needs them. Registered here with its connection attempt cancelled, it never reaches the bus
  // and runs as a local application, which the run below keeps. Nothing in the process has used
  // the session bus yet, so this attempt is the only one the application makes; later users (the
  // file manager asked to reveal a file) open a connection of their own.
  GCancellable* noBus = g_cancellable_new();
  g_cancellable_cancel(noBus);
  g_application_register(G_APPLICATION(s.app), noBus, nullptr);
  g_object_unref(noBus);
  // Closing every window never ends the application.
  g_application_hold(G_APPLICATION(s.app));
  char* argv[] = {nullptr};
  g_application_run(G_APPLICATION(s.app), 0, argv);
  endProcess();
}

void deskSetSessions(int32_t count) {
  queue([count] { showSessions(count); });
}

// The urgency hint stays on every window until one of them is focused (windows.cpp clears it).
void deskAttention(void) {
  queue([] {
    for (auto& [id, w] : st().windows)
      if (gtk_window_is_active(w)) return;
    for (auto& [id, w] : st().windows) gtk_window_set_urgency_hint(w, TRUE);
  });
}

void deskQuit(void) {
  queue([] { endProcess(); });
}

// As GtkApplication does for an activation from outside: the opening's startup id is the
// display's while the window is shown (the window manager then lets it take the focus), and its
// startup notification ends once it is.
void deskShowMain(int32_t minimized, const char* startupID) {
  const std::string id = text(startupID);
  wait([&] {
    if (!minimized && !id.empty()) useStartupID(id);
    auto it = st().windows.find(st().mainID);
    if (it == st().windows.end()) goOnMenu(deskMenuShowMain);
    else if (minimized) showWithoutFocus(it->second);
    else presentWindow(it->second);
    if (!id.empty()) gdk_display_notify_startup_complete(gdk_display_get_default(), id.c_str());
  });
}

}  // extern "C"
