// The check of a version before the swap installs it: what its start needs, loaded and let go.
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

#include "core/paths.h"
#include "shell/desk.h"
#include "shell/gtk/shell.h"

int32_t deskCheckStart(void) {
  // The toolkit starts only on a display; where the desktop names one it must start there.
  const bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
  const bool started = gtk_init_check(nullptr, nullptr);
  if (!started && display) {
    std::fprintf(stderr, "ulvo-desk: GTK cannot start on the display\n");
    return 1;
  }
  // Loaded as the web process will load it: every symbol it needs must resolve here too.
  const std::string extension = core::joinPath({shell::extensionDir(), "ulvo-desk-webext.so"});
  void* loaded = dlopen(extension.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!loaded) {
    std::fprintf(stderr, "ulvo-desk: %s\n", dlerror());
    return 1;
  }
  dlclose(loaded);
  // The web engine's context needs the toolkit started.
  if (!started) return 0;
  WebKitWebContext* context = webkit_web_context_new();
  if (!context) {
    std::fprintf(stderr, "ulvo-desk: WebKit cannot start\n");
    return 1;
  }
  g_object_unref(context);
  return 0;
}
