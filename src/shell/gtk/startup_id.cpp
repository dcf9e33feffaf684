// The display's startup id, by window system. In a file of its own: the X11 headers define
// macros (Status, None, ...) that no other code of the shell may see.
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

#include <string>

namespace shell {

void useStartupID(const std::string& id) {
  GdkDisplay* display = gdk_display_get_default();
  if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_startup_notification_id(display, id.c_str());
  if (GDK_IS_WAYLAND_DISPLAY(display)) gdk_wayland_display_set_startup_notification_id(display, id.c_str());
}

}  // namespace shell
