// The delivery road (docs/architecture.md), host to page, step 4, on the web process's main
// thread: the page's link read as the UI process writes it. Each delivery goes to the page
// (page_calls.cpp) in the order sent, and a sync is answered once everything before it has run,
// which is at once, since the deliveries before it ran as they were read.
#include <glib-unix.h>

#include "shell/gtk/webext/link.h"

namespace webext {
namespace {

using shell::frames::Header;
using shell::frames::Kind;

// One frame from the UI process; false when it is one no UI process sends, or the link ended while
// it was handled.
bool take(Link& l, const Header& h, const char* text) {
  if (h.what == Kind::deliver) deliver(l.page, h.arg, text, h.length);
  else if (h.what == Kind::sync && h.length == 0) sendFrame(l, Kind::synced, 0, {});
  else return false;
  return l.fd >= 0;
}

gboolean onReadable(gint fd, GIOCondition, gpointer data) {
  Link& l = *static_cast<Link*>(data);
  if (shell::frames::serve(fd, l.in, [&](const Header& h, const char* text) { return take(l, h, text); }))
    return G_SOURCE_CONTINUE;
  closeLink(l);  // the UI process ended the link
  return G_SOURCE_REMOVE;
}

}  // namespace

void readLink(Link& l) {
  l.reading = g_unix_fd_add(l.fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onReadable, &l);
}

}  // namespace webext
