// The callbacks the shell makes into the host, on the main thread but for goOnLinkMessage.
#include "host/host.h"
#include "shell/desk.h"

extern "C" {

void goOnReady(void) {
  theHost->showMain();
  theHost->upd.startUpdateChecks();
}

void goOnMenu(int32_t code) { theHost->onMenu(code); }

void goOnMessage(int32_t id, const char* text) {
  theHost->onMessage(id, text ? std::string_view(text) : std::string_view());
}

int goOnLinkMessage(int32_t id, const char* text) {
  if (!theHost) return 0;
  if (!text) {
    Tunnels::onLinkReadEnd();
    return 0;
  }
  return theHost->tunnels.onLinkMessage(id, text) ? 1 : 0;
}

void goOnWindowClosed(int32_t id) { theHost->windowClosed(id); }

void goOnPageGone(int32_t id) { theHost->pageGone(id); }

}  // extern "C"
