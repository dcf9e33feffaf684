// The delivery road (docs/architecture.md), host to page, step 3, on the thread the page channel
// (page_channel.cpp) ran on, with pagesLock held, which keeps one writer at a time: each delivery
// and sync is written into the page's link as a frame, straight to the socket when nothing waits
// before it, so a delivery costs one copy into the kernel; what the socket does not take waits for
// it, in order, and the main loop writes it once the socket takes more. A delivery goes only to
// the document that was current when it was stamped: one stamped before the page's current
// document was announced (link_judging.cpp) was meant for an earlier one, and reaches nobody.
#include <glib-unix.h>

#include "shell/gtk/link.h"
#include "shell/gtk/shell.h"

namespace shell {
namespace {

using frames::Header;
using frames::Kind;

gboolean onWritable(gint, GIOCondition, gpointer data) {
  std::lock_guard lock(pagesLock());
  Link& l = *static_cast<Link*>(data);
  const frames::Sent s = l.out.drain(l.fd.get());
  if (s == frames::Sent::waiting) return G_SOURCE_CONTINUE;
  if (s == frames::Sent::failed) l.broken = true;
  l.writing = 0;
  return G_SOURCE_REMOVE;
}

void write(Link& l, const Header& h, const char* text) {
  const frames::Sent s = l.out.send(l.fd.get(), h, text);
  if (s == frames::Sent::failed) l.broken = true;
  if (s == frames::Sent::waiting && !l.writing) l.writing = g_unix_fd_add(l.fd.get(), G_IO_OUT, onWritable, &l);
}

}  // namespace

bool linkDeliver(int32_t id, uint64_t stamp, const char* text, size_t length) {
  auto it = links().find(id);
  if (it == links().end()) return false;
  Link& l = *it->second;
  if (l.broken || l.closed || l.known == 0 || stamp < l.known || length > frames::maxLength) return false;
  write(l, Header{Kind::deliver, static_cast<uint32_t>(length), l.number}, text);
  return true;
}

bool linkSync(int32_t id) {
  auto it = links().find(id);
  if (it == links().end() || it->second->broken || it->second->closed) return false;
  it->second->syncing = true;
  write(*it->second, Header{Kind::sync, 0, 0}, nullptr);
  return true;
}

}  // namespace shell
