// The shell's state and the pieces its files share. Everything here lives on the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/url.h"

namespace shell {

// The one process-wide shell record, created by deskRun and never destroyed.
struct State {
  std::string appName;
  std::optional<core::Origin> origin;  // none when the console origin text does not read
  std::string originText;
  std::string bridgeScript;

  std::map<int32_t, GtkWindow*> windows;
  std::map<int32_t, WebKitWebView*> views;
  std::set<int32_t> closePending;
  int32_t mainID = 0;
  int32_t nextID = 1;
  bool quitting = false;
  bool ready = false;

  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GMenu* menuBar = nullptr;
  GMenu* windowList = nullptr;  // the section of the "Ventana" menu that lists the open windows
  GtkWidget* sessionsItem = nullptr;
};

State& st();

// The data of every signal handler the shell connects to a web view, so that they can be
// disconnected together when its window closes.
inline gpointer handlerTag() { return &st(); }

// Aborts in debug builds when called off the main thread: every GTK and WebKit call of the
// shell happens on it.
void assertMainThread();
// The folder beside the executable that holds the web process extension.
std::string extensionDir();

// Copies a text from the host: null is the empty text.
inline std::string text(const char* s) { return s ? s : ""; }

// The id a window or web view is stored under, 0 when none.
int32_t idOfWindow(GtkWindow* w);
int32_t idOfView(WebKitWebView* v);

// menus.cpp
void buildMenus();
GtkWidget* newMenuBar(GtkWindow* window, WebKitWebView* view);
void refreshWindowList();

// status_item.cpp
void buildStatusItem();
void showSessions(int32_t count);

// web_view.cpp
void createContext();
// proxy.cpp: the proxy deskUseProxy chose, on the context's data manager; none: the desktop's.
void applyProxy(WebKitWebsiteDataManager* manager);
WebKitWebView* newWebView();

// dialogs.cpp: the page panels, file inputs and permissions of a web view.
void connectPagePanels(WebKitWebView* view);

// windows.cpp
void presentWindow(GtkWindow* w);
void showWithoutFocus(GtkWindow* w);

// startup_id.cpp: makes the startup id of an opening that is not this process's own (a second
// start's) the display's, for the windows shown next.
void useStartupID(const std::string& id);

// page_channel.cpp: the scripts and deliveries of a window's page, in call order. queueScript and
// queueDelivery may be called from any thread (deskEval, deskDeliver); a delivery's text (from
// malloc) is taken over, and it is meant for the document the page showed when it was stamped
// (deliveryStamp), by default when it is asked for.
// sendScript, on the main thread, runs a script of the shell's own behind what is queued. A page
// that is gone gets nothing; forgetPage drops what it still had, its link included. pagesLock
// guards the queues and the links' writing side.
void queueScript(int32_t id, std::string script);
void queueDelivery(int32_t id, char* text, size_t length);
void queueDelivery(int32_t id, char* text, size_t length, uint64_t stamp);
void sendScript(int32_t id, std::string script);
void pageSynced(int32_t id);
void forgetPage(int32_t id);
std::mutex& pagesLock();

// The UI process's end of each page's link with the web process extension (link.h). answerLink
// answers the extension's request for one (the user message "ulvo-link") with the extension's end
// of a new link from openLink, which replaces any link the window's page had (-1 when none can be
// made); forgetLink ends it (link_open.cpp). deliveryStamp may be called from any thread: a
// delivery stamped before the page's current document was announced is dropped, since it was
// meant for an earlier document (link_judging.cpp). linkDeliver and linkSync, called with
// pagesLock held from any thread, say whether they sent anything (link_write.cpp).
int openLink(int32_t id);
void answerLink(WebKitWebView* view, WebKitUserMessage* ask);
uint64_t deliveryStamp(int32_t id);
bool linkDeliver(int32_t id, uint64_t stamp, const char* text, size_t length);
bool linkSync(int32_t id);
void forgetLink(int32_t id);

// Opens a URI or a folder with the default handler, without waiting for it.
void openExternally(const std::string& target);

// Ends the process at once with status 0 (quit, signals).
[[noreturn]] void endProcess();

}  // namespace shell
