// The shell tests' harness: the real GTK shell runs its loop on the main thread while the tests
// run on a thread of their own against a scripted host, with pages from a loopback server.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/temp_home.h"

namespace shelltest {

using testsupport::HttpServer;
using testsupport::readFile;
using testsupport::Reply;
using testsupport::writeFile;

using namespace std::chrono_literals;
// Only a guard against a hang; every wait ends as soon as what it waits for has happened.
inline constexpr auto patience = 30s;

HttpServer& server();
// http://127.0.0.1:PORT, the console origin of the run.
std::string origin();
// A page of the console origin at the path: the body given, after a script that posts
// "loaded <path>" once the document has loaded.
std::string consolePage(const std::string& path, const std::string& body);

// Runs fn on the main thread and waits for it.
void onMain(const std::function<void()>& fn);

// The scripted host: what the shell told it, in order.
struct Message {
  int32_t id;
  std::string text;
};
// The next message of the window, or a test failure after the patience ran out.
std::string nextMessage(int32_t id);
// Waits for the message, failing on any other message of the window before it.
void expectMessage(int32_t id, const std::string& want);
// Waits until goOnWindowClosed(id) was called.
bool waitClosed(int32_t id);
bool wasClosed(int32_t id);
// Waits until goOnPageGone(id) was called.
bool waitPageGone(int32_t id);
std::vector<int32_t> menuCodes();
void clearMenuCodes();
bool waitMenuCode(int32_t code);

// Opens a window on the console page at the path and waits until it has loaded.
int32_t openPage(const std::string& path, const std::string& body, int32_t viewer = 1);
// Runs a script in the window through deskEval.
void eval(int32_t id, const std::string& script);
// Delivers a text to the window's page listeners through deskDeliver.
void deliverText(int32_t id, const std::string& text);

// The next modal dialog that was mapped (host dialogs and page panels).
GtkWidget* nextDialog();
// Labels of the dialog's buttons, in order; clicking one by its label.
std::vector<std::string> buttonLabels(GtkWidget* dialog);
void click(GtkWidget* dialog, const std::string& label);

// What the stand-in of the default handler was asked to open, in order; empty after the wait
// when nothing came.
std::string nextOpened(std::chrono::milliseconds wait = patience);

// Waits until the window's view finished loading the URI, or failed a load with the code;
// loads are recorded from the start of the run.
bool waitLoadFinished(int32_t id, const std::string& uri);
bool waitLoadFailed(int32_t id, int code);

// Runs fn with standard error going to a file; returns what was written meanwhile, which is
// also passed on to standard error.
std::string captureStderr(const std::function<void()>& fn);

GtkWindow* windowOf(int32_t id);
// Whether the window is shown (not hidden by its close button).
bool visible(int32_t id);
// Counts the window's hidings from now on; waits until it was hidden count times in all.
void watchHiding(int32_t id);
bool waitHidden(int32_t id, int count);

// The close button, as the window manager sends it: a delete event, handled before it returns.
void requestClose(int32_t id);
// A key pressed and released with modifiers on the window, as the display delivers them. The page
// sees the key first, so whatever the window does with it happens later.
void pressKey(int32_t id, guint keyval, GdkModifierType mods);
void screenshot(int32_t id, const std::string& name);

}  // namespace shelltest
