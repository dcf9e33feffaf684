// The boundary between the host and the native shell: the desk* operations the host calls and
// the goOn* callbacks the shell makes. Plain C so that either side can be replaced (the GTK shell,
// or the fake shell of the tests) without the other noticing.
//
// Texts are NUL-terminated UTF-8 owned by the caller for the duration of the call; the shell copies
// what it keeps (deskDeliver alone takes its text over). Integers are 32-bit signed, lengths are
// size_t. Window ids start at 1 and are never reused; 0 means no window.
//
// "Waiting" operations run at once when called on the main thread, and otherwise block the caller
// until the main thread has run them. "Queued" operations copy their arguments, append the work to
// one FIFO queue drained on the main loop and return at once, even on the main thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The menu codes goOnMenu carries, from the menu bar, the status menu and their keys.
enum deskMenuCode {
  deskMenuShowMain = 1,      // "Abrir ULVO Desk": the main window
  deskMenuSettings = 2,      // "Configuración…"
  deskMenuQuit = 3,          // "Cerrar ULVO Desk"
  deskMenuCheckUpdates = 4,  // "Buscar actualizaciones…"
};

// Called once on the process's main thread; runs the event loop and does not return while the
// application runs. The console origin is the only origin allowed to open windows and post
// messages; the bridge script is injected into every window; minimized 1 means the application
// is not activated at launch. Calls goOnReady once launched.
void deskRun(const char* appName, const char* consoleOrigin, const char* bridgeScript, int32_t minimized);

// Instead of deskRun, in a version's check before it is installed: initialises the toolkit and
// the web engine as far as they go (without a display, the toolkit not at all) and loads the
// web process extension, then returns 0, or 1 after a line on standard error naming what did
// not load. Opens no window and starts no loop.
int32_t deskCheckStart(void);

// Waiting. Returns the new window id, or 0 when the url is not on the console origin.
// A window created with viewer 0 becomes the shell's main window.
int32_t deskNewWindow(const char* url, const char* title, int32_t width, int32_t height, int32_t viewer);
// Waiting. No effect for an unknown id.
void deskSetTitle(int32_t id, const char* title);
// Queued. The script's result and errors are ignored; nothing happens for a gone window.
void deskEval(int32_t id, const char* script);
// Queued, in the same queue as deskEval, so a window's scripts and deliveries reach its page in
// call order. Delivers a text to the page's listeners: calls the page's __ulvoDeskDeliver with it,
// in the top frame only, in the document it showed when this was called and only while that
// document is of the console origin; a page without the function, a document loaded since
// (reload, navigation, a new web process), a document of another origin or a gone window get
// nothing. The text (UTF-8, `length` bytes before a NUL) is handed over in a buffer from malloc:
// from the call on the shell owns it and frees it with free; the caller does not touch it again.
void deskDeliver(int32_t id, char* text, size_t length);
// Waiting. Closes without asking the page; goOnWindowClosed(id) has been called when it returns.
void deskCloseWindow(int32_t id);
// Waiting. De-minimises, presents and activates.
void deskFocusWindow(int32_t id);
// Queued. Asks for the user's attention until the application is focused.
void deskAttention(void);
// Queued. Shows the file in the file manager.
void deskReveal(const char* path);
// Waiting. Modal question with "Sí" then "No"; 1 when the user chose "Sí", else 0.
int32_t deskAsk(const char* title, const char* text);
// Waiting. Modal message with one button.
void deskMessage(const char* title, const char* text);
// Waiting. Folder chooser; a malloc'd path the caller frees, or NULL when cancelled.
char* deskChooseFolder(const char* start);
// Queued. The status menu line shows "Sesiones abiertas: " and the count.
void deskSetSessions(int32_t count);
// Queued. Sets the quitting flag and ends the application; the process exits with status 0.
void deskQuit(void);
// Queued. The progress window: a small window titled "ULVO Desk", not modal, showing the text
// above a bar filled to permille/1000 (clamped to 0..1000). Each call with a text shows it or
// updates it; a call with an empty text closes it.
void deskProgress(const char* text, int32_t permille);
// Waiting; the reopen (the application opened again while it runs): brings the main window back,
// or calls goOnMenu(deskMenuShowMain) when there is none. With minimized 1 the window is shown
// without taking the focus, where the window manager allows. startupID is the desktop's startup
// notification id (X11) or activation token (Wayland) of that opening, or empty: its
// notification ends here, and without minimized the window takes the focus under it.
void deskShowMain(int32_t minimized, const char* startupID);

// Any thread, at once: neither waiting nor queued. The proxy the web view uses for a request to
// this URL, as the desktop's proxy settings give it (GNOME's, manual or by a PAC file, in a GNOME
// session; http_proxy, https_proxy and no_proxy elsewhere), or the one deskUseProxy set: 1 and, in
// *answer, "direct://" for none or the proxy's URL ("http://user:password@proxy:3128",
// "socks5://proxy:1080"); 0 and, in *answer, why no answer came (a PAC file that does not load).
// *answer is a malloc'd text the caller frees.
int32_t deskProxyFor(const char* url, char** answer);
// Before deskRun, on the main thread. Every web view and deskProxyFor use this proxy instead of
// the desktop's: a proxy URL (http://, https://, socks5://, with any user information) or
// "direct://" for none.
void deskUseProxy(const char* proxy);

// Provided by the host; the shell calls them on the main thread only, but for goOnLinkMessage.
void goOnReady(void);
void goOnMenu(int32_t code);  // a deskMenuCode; any other code does nothing
void goOnMessage(int32_t id, const char* text);
// On the thread that reads the page's link, for each page message accepted from the link before it
// goes on to the main thread: 1 when the host has handled it there (a tunnel's connection op), and
// then goOnMessage is not called for it. It must touch no main-thread state. After the messages
// of each read it is called once more with a null text, before any of them reaches the main
// thread: what the host held back from them goes on then.
int goOnLinkMessage(int32_t id, const char* text);
void goOnWindowClosed(int32_t id);
// The page of an open window is gone: its web process ended, and the window now shows the
// load-failure page. The window stays; what the page held (its tunnels) ends as if it had closed it.
void goOnPageGone(int32_t id);

#ifdef __cplusplus
}
#endif
