// The same-origin test, on GLib's strict URI parser.
#include "shell/gtk/origin.h"

#include <glib.h>

namespace shell {

Origin originOf(const std::string& url) {
  Origin o;
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return o;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  if (scheme && *scheme && host && *host) {
    gchar* s = g_ascii_strdown(scheme, -1);
    gchar* h = g_ascii_strdown(host, -1);
    o.scheme = s;
    o.host = h;
    g_free(s);
    g_free(h);
    o.port = g_uri_get_port(uri) < 0 ? 0 : g_uri_get_port(uri);
    o.valid = true;
  }
  g_uri_unref(uri);
  return o;
}

bool sameOrigin(const std::string& url, const Origin& console) {
  if (!console.valid) return false;
  Origin o = originOf(url);
  return o.valid && o.scheme == console.scheme && o.host == console.host && o.port == console.port;
}

}  // namespace shell
