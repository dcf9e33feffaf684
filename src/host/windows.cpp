// The window registry: opening, focusing, counting and forgetting the host's windows.
#include <algorithm>
#include <cassert>

#include "core/task.h"
#include "desktunnel/manager.h"
#include "host/host.h"
#include "shell/desk.h"

deskWin* host::newWindow(WindowKind kind, const std::string& sid, const std::string& url, const std::string& title,
                         int32_t width, int32_t height) {
  assert(core::onMainThread());
  const bool viewer = kind == WindowKind::viewer;
  int32_t id = deskNewWindow(url.c_str(), title.c_str(), width, height, viewer ? 1 : 0);
  if (id == 0) {
    log.warn("no se ha podido abrir la ventana", {{"url", url}});
    return nullptr;
  }
  deskWin& w = wins[id];
  w = deskWin{id, viewer, sid, nullptr};
  if (!viewer) mainWin = id;
  updateSessions();
  return &w;
}

void host::showMain() {
  assert(core::onMainThread());
  upd.checkOnShow();
  if (mainWin != 0 && wins.contains(mainWin)) {
    deskFocusWindow(mainWin);
    return;
  }
  // The main window always loads the whole console URL, never the origin alone.
  newWindow(WindowKind::main, "", consoleURL, "ULVO Desk · Tarsi Remote Support", 1280, 800);
}

void host::openViewer(const std::string& sid, const std::string& url) {
  assert(core::onMainThread());
  for (const auto& [id, w] : wins) {
    if (w.viewer && w.sid == sid) {
      // The request's url is not compared and the window is not navigated.
      deskFocusWindow(id);
      return;
    }
  }
  // Every viewer is a web engine process of its own (a few descriptors here, tens of megabytes
  // there): a page that asks for session after session must not exhaust the machine.
  if (nViewers.load() >= maxViewers) {
    log.warn("no se ha podido abrir la ventana", {{"url", url}, {"err", "demasiadas ventanas de sesión abiertas"}});
    return;
  }
  newWindow(WindowKind::viewer, sid, url, "ULVO · Sesión", 1440, 900);
}

void host::updateSessions() {
  assert(core::onMainThread());
  auto list = std::make_shared<std::vector<int32_t>>();
  for (const auto& [id, w] : wins)
    if (w.viewer) list->push_back(id);
  const auto count = static_cast<int32_t>(list->size());
  nViewers.store(count);
  // A new list each time: a reader that loaded the earlier one keeps it unchanged.
  ids.store(std::move(list));
  deskSetSessions(count);
}

void host::windowClosed(int32_t id) {
  assert(core::onMainThread());
  if (auto it = wins.find(id); it != wins.end()) {
    if (id == mainWin) mainWin = 0;
    if (it->second.tun) tunnels.close(std::move(it->second.tun));
    wins.erase(it);
  }
  updateSessions();
}

void host::pageGone(int32_t id) {
  assert(core::onMainThread());
  if (auto it = wins.find(id); it != wins.end()) tunnels.close(std::move(it->second.tun));
}

void host::onMenu(int32_t code) {
  assert(core::onMainThread());
  switch (code) {
    case deskMenuShowMain: showMain(); break;
    case deskMenuSettings: showSettings(); break;
    case deskMenuQuit: quit(); break;
    case deskMenuCheckUpdates: upd.startManualCheck(); break;
    default: break;
  }
}
