// The proxy of every request: the web views' and, through deskProxyFor, the host's own (update
// checks and downloads), so that both reach the console the same way. The desktop's proxy
// resolver (GLib's default, which follows GNOME's settings in a GNOME session and the proxy
// variables of the environment elsewhere) answers, unless the organization's policy set a proxy
// of its own. The environment's proxy variables thereby change what the host does, as they always
// changed what the web view does: one proxy for everything matters more than HOME being the only
// variable read.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "shell/desk.h"
#include "shell/gtk/shell.h"

namespace shell {
namespace {

struct ProxyChoice {
  std::mutex mu;
  std::string proxy;  // empty: the desktop's
};

ProxyChoice& choice() {
  static ProxyChoice* c = new ProxyChoice;  // never destroyed: tasks may ask until the very end
  return *c;
}

std::string chosenProxy() {
  std::lock_guard lock(choice().mu);
  return choice().proxy;
}

int32_t answerWith(int32_t ok, const char* text, char** answer) {
  *answer = strdup(text ? text : "");
  return ok;
}

}  // namespace

void applyProxy(WebKitWebsiteDataManager* manager) {
  const std::string proxy = chosenProxy();
  if (proxy.empty()) return;  // the desktop's, as WebKit asks GLib by default
  if (proxy == "direct://") {
    webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    return;
  }
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
}

}  // namespace shell

void deskUseProxy(const char* proxy) {
  std::lock_guard lock(shell::choice().mu);
  shell::choice().proxy = shell::text(proxy);
}

int32_t deskProxyFor(const char* url, char** answer) {
  const std::string proxy = shell::chosenProxy();
  // The policy's proxy serves every URL, as WebKit's custom setting without exceptions does.
  if (!proxy.empty()) return shell::answerWith(1, proxy.c_str(), answer);
  // The resolver is safe to ask from any thread, and may take long (a PAC file to fetch and run):
  // it is asked on the caller's task, never on the main loop.
  GError* err = nullptr;
  gchar** proxies = g_proxy_resolver_lookup(g_proxy_resolver_get_default(), url, nullptr, &err);
  if (!proxies) {
    const int32_t r = shell::answerWith(0, err ? err->message : "sin respuesta", answer);
    g_clear_error(&err);
    return r;
  }
  // The first of the answers is the one the web view tries first.
  const int32_t r = shell::answerWith(1, proxies[0] ? proxies[0] : "direct://", answer);
  g_strfreev(proxies);
  return r;
}
