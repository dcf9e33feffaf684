// The same-origin test, on GLib's strict URI parser.
#include "shell/gtk/origin.h"

#include <glib.h>

namespace shell {

// Only the scheme and the authority are parsed: the path, query and fragment are cut off first,
// so that what they hold (a stray "%" in a query, say) cannot make a page of the console foreign.
// Scheme, host and port stay as strictly checked as GLib checks them.
Origin originOf(const std::string& url) {
  Origin o;
  const size_t colon = url.find(':');
  if (colon == std::string::npos || url.compare(colon + 1, 2, "//") != 0) return o;
  const std::string schemeAndAuthority = url.substr(0, url.find_first_of("/?#", colon + 3));
  gchar* scheme = nullptr;
  gchar* host = nullptr;
  gint port = -1;
  if (g_uri_split_network(schemeAndAuthority.c_str(), G_URI_FLAGS_NONE, &scheme, &host, &port, nullptr) && scheme &&
      *scheme && host && *host) {
    gchar* s = g_ascii_strdown(scheme, -1);
    gchar* h = g_ascii_strdown(host, -1);
    o.scheme = s;
    o.host = h;
    g_free(s);
    g_free(h);
    o.port = port < 0 ? 0 : port;
    o.valid = true;
  }
  g_free(scheme);
  g_free(host);
  return o;
}

bool sameOrigin(const std::string& url, const Origin& console) {
  if (!console.valid) return false;
  Origin o = originOf(url);
  return o.valid && o.scheme == console.scheme && o.host == console.host && o.port == console.port;
}

}  // namespace shell
