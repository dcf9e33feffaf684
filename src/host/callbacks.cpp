// The callbacks the shell makes into the host, always on the main thread.
#include "host/host.h"
#include "shell/desk.h"

extern "C" {

void goOnReady(void) {
  theHost->showMain();
  theHost->startUpdateChecks();
}

void goOnMenu(int32_t code) { theHost->onMenu(code); }

void goOnMessage(int32_t id, const char* text) {
  theHost->onMessage(id, text ? std::string_view(text) : std::string_view());
}

void goOnWindowClosed(int32_t id) { theHost->windowClosed(id); }

void goOnPageGone(int32_t id) { theHost->pageGone(id); }

}  // extern "C"
