// The UI process's end of each page's link with the web process extension
// (shell/gtk/link_frames.h): the socket pair made when the extension asks for it, the page
// messages read from it with their acceptance checks, and the deliveries and syncs written to it.
// A message is accepted only from a page of a window in the web view table, with a string body,
// posted by a top-frame document of the console origin: the extension defines the handler in top
// frames only and announces each document (its number and URL) before anything of it. A delivery
// goes only to the document that was current when it was asked for.
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/unique_fd.h"
#include "shell/desk.h"
#include "shell/gtk/link_frames.h"
#include "shell/gtk/link_io.h"
#include "shell/gtk/shell.h"

namespace shell {
namespace {

using frames::Header;
using frames::Kind;

// Documents announced by all pages so far. A delivery stamped with a smaller count was asked for
// before its page's current document was known, so it was meant for an earlier one.
std::atomic<uint64_t> documents{0};

// What each end may queue in the kernel: a few tunnel chunks, so a burst rarely waits for a
// wake-up of this loop.
constexpr int socketBuffer = 1 << 20;

struct Link {
  int32_t id = 0;
  core::UniqueFd fd;
  guint reading = 0;
  guint writing = 0;
  // What was read, and the frames the socket did not take yet. A handler that runs a nested loop
  // (a modal dialog) may see the link read on meanwhile, into a buffer of its own.
  frames::Inbox in{frames::maxPostLength};
  frames::Outbox out;
  // Written on the main thread under pagesLock (which writers hold), read there without it.
  uint64_t number = 0;   // the page's number of its current document
  uint64_t known = 0;    // the count of documents once it was announced; 0: none yet
  bool console = false;  // its URL is of the console origin
  bool syncing = false;
  bool broken = false;  // a write failed: the page is going, nothing more is written
};

std::map<int32_t, std::shared_ptr<Link>> links;

// On the main thread, without pagesLock.
void closeLink(const std::shared_ptr<Link>& l) {
  bool syncing = false;
  {
    std::lock_guard lock(pagesLock());
    if (!l->fd) return;
    if (l->reading) g_source_remove(l->reading);
    if (l->writing) g_source_remove(l->writing);
    l->reading = l->writing = 0;
    l->fd.reset();
    if (auto it = links.find(l->id); it != links.end() && it->second == l) links.erase(it);
    syncing = std::exchange(l->syncing, false);
  }
  // Scripts waiting for the page to have run its deliveries need not wait for a page that is gone.
  if (syncing) pageSynced(l->id);
}

gboolean onWritable(gint, GIOCondition, gpointer data) {
  std::lock_guard lock(pagesLock());
  Link& l = *static_cast<Link*>(data);
  const frames::Sent s = l.out.drain(l.fd.get());
  if (s == frames::Sent::waiting) return G_SOURCE_CONTINUE;
  if (s == frames::Sent::failed) l.broken = true;
  l.writing = 0;
  return G_SOURCE_REMOVE;
}

// Straight to the socket when nothing waits before it, so a delivery costs one copy into the kernel;
// what the socket does not take waits for it, in order. With pagesLock held, on any thread.
void write(Link& l, const Header& h, const char* text) {
  const frames::Sent s = l.out.send(l.fd.get(), h, text);
  if (s == frames::Sent::failed) l.broken = true;
  if (s == frames::Sent::waiting && !l.writing) l.writing = g_unix_fd_add(l.fd.get(), G_IO_OUT, onWritable, &l);
}

// One frame from the page; false when it is one no extension sends.
bool take(Link& l, const Header& h, const char* text) {
  switch (h.what) {
    case Kind::document: {
      const bool console = core::sameOrigin(std::string_view(text, h.length), st().origin);
      std::lock_guard lock(pagesLock());
      if (h.arg != l.number || l.known == 0) {
        l.number = h.arg;
        l.known = documents.fetch_add(1) + 1;
      }
      l.console = console;
      return true;
    }
    case Kind::post:
      // The text ends with its NUL, so it is handed on as it lies in the buffer.
      if (h.length == 0 || text[h.length - 1] != '\0') return false;
      if (h.arg == 1 && l.console && st().views.contains(l.id)) goOnMessage(l.id, text);
      return true;
    case Kind::synced: {
      bool syncing;
      {
        std::lock_guard lock(pagesLock());
        syncing = std::exchange(l.syncing, false);
      }
      if (syncing) pageSynced(l.id);
      return true;
    }
    default: return false;
  }
}

gboolean onReadable(gint, GIOCondition, gpointer data) {
  auto it = links.find(static_cast<Link*>(data)->id);
  if (it == links.end() || it->second.get() != data) return G_SOURCE_REMOVE;
  const std::shared_ptr<Link> l = it->second;
  // A handler may close the window, and with it the link: nothing more is read then.
  const bool open =
      frames::serve(l->fd.get(), l->in, [&](const Header& h, const char* text) { return take(*l, h, text) && l->fd; });
  if (open) return G_SOURCE_CONTINUE;
  closeLink(l);  // the page's web process ended, or sent what no extension sends
  return G_SOURCE_REMOVE;
}

}  // namespace

uint64_t deliveryStamp() { return documents.load(); }

int openLink(int32_t id) {
  assertMainThread();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    // Without a link the page hears nothing and is heard by nobody.
    std::fprintf(stderr, "ULVO Desk: cannot open the link with the page: %s\n", g_strerror(errno));
    return -1;
  }
  for (int fd : pair) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socketBuffer, sizeof socketBuffer);
  auto l = std::make_shared<Link>();
  l->id = id;
  l->fd.reset(pair[0]);
  GSource* source = g_unix_fd_source_new(pair[0], static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  // A modal dialog opened while a message is handled keeps the messages coming, as the main queue
  // keeps the deliveries going.
  g_source_set_can_recurse(source, TRUE);
  g_source_set_callback(source, G_SOURCE_FUNC(onReadable), l.get(), nullptr);
  l->reading = g_source_attach(source, nullptr);
  g_source_unref(source);
  std::shared_ptr<Link> old;
  {
    std::lock_guard lock(pagesLock());
    if (auto it = links.find(id); it != links.end()) old = it->second;
    links[id] = l;
  }
  if (old) closeLink(old);
  return pair[1];
}

// The extension of a new page asks; the answer carries the extension's end of the page's link.
void answerLink(WebKitWebView* view, WebKitUserMessage* ask) {
  const int32_t id = idOfView(view);
  const int fd = id != 0 ? openLink(id) : -1;
  GUnixFDList* fds = fd >= 0 ? g_unix_fd_list_new_from_array(&fd, 1) : nullptr;
  WebKitUserMessage* answer = fds ? webkit_user_message_new_with_fd_list(frames::askLink, nullptr, fds)
                                  : webkit_user_message_new(frames::askLink, nullptr);
  if (fds) g_object_unref(fds);
  webkit_user_message_send_reply(ask, answer);
}

bool linkDeliver(int32_t id, uint64_t stamp, const char* text, size_t length) {
  auto it = links.find(id);
  if (it == links.end()) return false;
  Link& l = *it->second;
  if (l.broken || l.known == 0 || stamp < l.known || length > frames::maxLength) return false;
  write(l, Header{Kind::deliver, static_cast<uint32_t>(length), l.number}, text);
  return true;
}

bool linkSync(int32_t id) {
  auto it = links.find(id);
  if (it == links.end() || it->second->broken) return false;
  it->second->syncing = true;
  write(*it->second, Header{Kind::sync, 0, 0}, nullptr);
  return true;
}

void forgetLink(int32_t id) {
  if (auto it = links.find(id); it != links.end()) closeLink(std::shared_ptr<Link>(it->second));
}

}  // namespace shell
