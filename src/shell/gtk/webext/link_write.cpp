// The delivery road (docs/architecture.md), page to host, step 2, on the web process's main
// thread: the page's frames written into its link, in order: each document's announcement
// (current_document.cpp) before anything of it, the values posted (message_channel.cpp), and the
// answers to syncs. What the socket does not take now waits for it, and until the link is there
// what the page sends waits for it too: nothing blocks.
#include <glib-unix.h>

#include "shell/gtk/webext/link.h"

namespace webext {
namespace {

using shell::frames::Header;
using shell::frames::Kind;
using shell::frames::Sent;

gboolean onWritable(gint, GIOCondition, gpointer data) {
  Link& l = *static_cast<Link*>(data);
  const Sent s = l.out.drain(l.fd);
  if (s == Sent::waiting) return G_SOURCE_CONTINUE;
  l.writing = 0;
  if (s == Sent::failed) closeLink(l);
  return G_SOURCE_REMOVE;
}

}  // namespace

void wrote(Link& l, Sent s) {
  if (s == Sent::failed) closeLink(l);  // the UI process is gone
  else if (s == Sent::waiting && !l.writing) l.writing = g_unix_fd_add(l.fd, G_IO_OUT, onWritable, &l);
}

void sendFrame(Link& l, Kind what, uint64_t arg, std::string_view text) {
  if (l.refused) return;
  const Header h{what, static_cast<uint32_t>(text.size()), arg};
  if (l.fd < 0) l.out.add(h, text);
  else wrote(l, l.out.send(l.fd, h, text.data()));
}

bool sendPost(WebKitWebPage* page, JSContextRef ctx, JSValueRef value) {
  currentDocument(page);
  Link* l = linkOf(page);
  if (!l || l->refused) return true;
  const bool isString = value && JSValueIsString(ctx, value);
  // The text is written in place behind what waits; one longer than the UI process takes is
  // refused here, where the page hears of it.
  const bool added = l->out.add(
      Kind::post, isString ? 1u : 0u,
      [&](std::string& out) {
        if (isString) appendUTF8(out, ctx, value);
        out.push_back('\0');
      },
      shell::frames::maxPostLength);
  if (added && l->fd >= 0) wrote(*l, l->out.drain(l->fd));
  return added;
}

}  // namespace webext
