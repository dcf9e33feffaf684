// The host record itself: its services wired to it through their faces, its end, the policies it
// applies at start and the quit that waits for the saves.
#include "host/host.h"

#include <cstdlib>

#include "desktunnel/manager.h"
#include "shell/desk.h"

host* theHost = nullptr;

host::host(core::Logger& l, config c, std::string url, std::string origin)
    : log(l),
      cfg(std::move(c)),
      consoleURL(std::move(url)),
      consoleOrigin(std::move(origin)),
      transfers({log, tasks, answers, [this] { return receiveDir(); }}),
      tunnels({log, tasks, [this](int32_t id, const nlohmann::json& obj) { postTo(id, obj); },
               [this](int32_t id, std::string_view conn, std::string_view bytes) { postData(id, conn, bytes); }}),
      upd({log, tasks, pol, consoleOrigin, nViewers, ids,
           [this](int32_t id, const std::string& script) { eval(id, script); }, [this] { quit(); }}) {}

host::~host() {
  // In this order: no new task from here on; the tunnel managers still open end their tasks,
  // which reach the tunnel service through their hooks; then the host's own tasks end, the ends
  // of closed windows' managers among them. Only then do the members go.
  tasks.requestStop();
  for (auto& [id, w] : wins)
    if (w.tun) w.tun->End();
  tasks.join();
}

void host::usePolicies(policies p) {
  pol = std::move(p);
  // The web views take theirs from the shell, and every request of the host asks the shell which
  // the web view would use for its URL: one proxy for everything.
  if (!pol.proxy.empty()) deskUseProxy(pol.proxy.c_str());
  upd.useProxy([](const std::string& url) -> core::Result<std::string> {
    char* answer = nullptr;
    const int32_t ok = deskProxyFor(url.c_str(), &answer);
    std::string text = answer ? answer : "";
    std::free(answer);
    if (!ok) return core::fail(text);
    return text;
  });
}

std::string host::receiveDir() const { return pol.receiveFolder.empty() ? cfg.saveDir() : pol.receiveFolder; }

void host::quit() {
  transfers.waitForSaves();
  deskQuit();
}
