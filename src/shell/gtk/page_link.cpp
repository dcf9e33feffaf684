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
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/unique_fd.h"
#include "shell/desk.h"
#include "shell/gtk/link_frames.h"
#include "shell/gtk/shell.h"

namespace shell {
namespace {

using frames::header;
using frames::kind;

// Documents announced by all pages so far. A delivery stamped with a smaller count was asked for
// before its page's current document was known, so it was meant for an earlier one.
std::atomic<uint64_t> documents{0};

// What each end may queue in the kernel: a few tunnel chunks, so a burst rarely waits for a
// wake-up of this loop.
constexpr int socketBuffer = 1 << 20;

struct link {
  int32_t id = 0;
  core::UniqueFd fd;
  guint reading = 0;
  guint writing = 0;
  // What was read; from inAt on not yet taken. Whoever handles a message holds the buffer it lies
  // in: a handler that runs a nested loop (a modal dialog) may see the link read on meanwhile,
  // into a buffer of its own.
  std::shared_ptr<std::string> in = std::make_shared<std::string>();
  size_t inAt = 0;
  std::string out;  // frames the socket did not take yet, from outAt on
  size_t outAt = 0;
  // Written on the main thread under pagesLock (which writers hold), read there without it.
  uint64_t number = 0;   // the page's number of its current document
  uint64_t known = 0;    // the count of documents once it was announced; 0: none yet
  bool console = false;  // its URL is of the console origin
  bool syncing = false;
  bool broken = false;  // a write failed: the page is going, nothing more is written
};

std::map<int32_t, std::shared_ptr<link>> links;

// On the main thread, without pagesLock.
void closeLink(const std::shared_ptr<link>& l) {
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
  link& l = *static_cast<link*>(data);
  while (l.outAt < l.out.size()) {
    const ssize_t n = ::send(l.fd.get(), l.out.data() + l.outAt, l.out.size() - l.outAt, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      l.outAt += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      // A link under steady load must not keep every frame it ever wrote: what was written goes
      // once it passes 1 MiB and what waits is no larger, so no byte is moved twice on average.
      if (l.outAt > (size_t{1} << 20) && l.outAt >= l.out.size() - l.outAt) {
        l.out.erase(0, l.outAt);
        l.outAt = 0;
      }
      return G_SOURCE_CONTINUE;
    } else {
      l.broken = true;
      break;
    }
  }
  l.out.clear();
  l.outAt = 0;
  l.writing = 0;
  return G_SOURCE_REMOVE;
}

// Straight to the socket when nothing waits before it, so a delivery costs one copy into the kernel;
// what the socket does not take waits for it, in order. With pagesLock held, on any thread.
void write(link& l, const header& h, const char* text) {
  if (l.outAt == l.out.size()) {
    iovec parts[2] = {{const_cast<header*>(&h), sizeof h}, {const_cast<char*>(text), h.length}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = h.length ? 2 : 1;
    ssize_t n;
    do n = ::sendmsg(l.fd.get(), &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN) {
      l.broken = true;
      return;
    }
    size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
    if (sent == sizeof h + h.length) return;
    l.out.clear();
    l.outAt = 0;
    if (sent < sizeof h) l.out.append(reinterpret_cast<const char*>(&h) + sent, sizeof h - sent);
    const size_t from = sent > sizeof h ? sent - sizeof h : 0;
    l.out.append(text + from, h.length - from);
  } else {
    l.out.append(reinterpret_cast<const char*>(&h), sizeof h).append(text, h.length);
  }
  if (!l.writing) l.writing = g_unix_fd_add(l.fd.get(), G_IO_OUT, onWritable, &l);
}

// One frame from the page; false when it is one no extension sends.
bool take(link& l, const header& h, const char* text) {
  switch (h.what) {
    case kind::document: {
      const bool console = core::sameOrigin(std::string_view(text, h.length), st().origin);
      std::lock_guard lock(pagesLock());
      if (h.arg != l.number || l.known == 0) {
        l.number = h.arg;
        l.known = documents.fetch_add(1) + 1;
      }
      l.console = console;
      return true;
    }
    case kind::post:
      // The text ends with its NUL, so it is handed on as it lies in the buffer.
      if (h.length == 0 || text[h.length - 1] != '\0') return false;
      if (h.arg == 1 && l.console && st().views.contains(l.id)) goOnMessage(l.id, text);
      return true;
    case kind::synced: {
      bool syncing;
      {
        std::lock_guard lock(pagesLock());
        syncing = std::exchange(l.syncing, false);
      }
      if (syncing) pageSynced(l.id);
      return true;
    }
    default:
      return false;
  }
}

// Takes every whole frame read so far; false once the link has ended.
bool takeFrames(const std::shared_ptr<link>& l) {
  for (;;) {
    const std::shared_ptr<std::string> buf = l->in;
    const size_t left = buf->size() - l->inAt;
    if (left < sizeof(header)) return true;
    header h;
    std::memcpy(&h, buf->data() + l->inAt, sizeof h);
    if (h.length > frames::maxLength) break;
    if (left - sizeof h < h.length) return true;
    const char* text = buf->data() + l->inAt + sizeof h;
    l->inAt += sizeof h + h.length;
    if (!take(*l, h, text)) break;
    if (!l->fd) return false;  // a handler closed the window
  }
  closeLink(l);
  return false;
}

// Reads what the socket has, behind what is left of the last frame: > 0 bytes, 0 at the end of the
// stream, -1 on an error, -2 when there is nothing to read now.
ssize_t readSome(link& l) {
  if (l.in.use_count() > 1) {
    l.in = std::make_shared<std::string>(l.in->substr(l.inAt));
  } else {
    l.in->erase(0, l.inAt);
  }
  l.inAt = 0;
  std::string& in = *l.in;
  const size_t have = in.size();
  ssize_t n = 0;
  in.resize_and_overwrite(have + (size_t{256} << 10), [&](char* buf, size_t size) {
    do n = ::recv(l.fd.get(), buf + have, size - have, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return have + static_cast<size_t>(n > 0 ? n : 0);
  });
  return n < 0 ? (errno == EAGAIN ? -2 : -1) : n;
}

gboolean onReadable(gint, GIOCondition, gpointer data) {
  auto it = links.find(static_cast<link*>(data)->id);
  if (it == links.end() || it->second.get() != data) return G_SOURCE_REMOVE;
  const std::shared_ptr<link> l = it->second;
  // A few reads at a time, so that a page that sends without pause leaves other work its turn.
  for (int reads = 0; reads < 8; ++reads) {
    if (!takeFrames(l)) return G_SOURCE_REMOVE;
    const ssize_t n = readSome(*l);
    if (n == -2) break;
    if (n <= 0) {
      closeLink(l);  // the page's web process ended
      return G_SOURCE_REMOVE;
    }
  }
  return takeFrames(l) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

uint64_t deliveryStamp() { return documents.load(); }

int openLink(int32_t id) {
  assertMainThread();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    // Without a link the page hears nothing and is heard by nobody.
    std::fprintf(stderr, "ULVO Desk: no se puede abrir el enlace con la página: %s\n", g_strerror(errno));
    return -1;
  }
  for (int fd : pair) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socketBuffer, sizeof socketBuffer);
  auto l = std::make_shared<link>();
  l->id = id;
  l->fd.reset(pair[0]);
  GSource* source = g_unix_fd_source_new(pair[0], static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  // A modal dialog opened while a message is handled keeps the messages coming, as the main queue
  // keeps the deliveries going.
  g_source_set_can_recurse(source, TRUE);
  g_source_set_callback(source, G_SOURCE_FUNC(onReadable), l.get(), nullptr);
  l->reading = g_source_attach(source, nullptr);
  g_source_unref(source);
  std::shared_ptr<link> old;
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
  link& l = *it->second;
  if (l.broken || l.known == 0 || stamp < l.known || length > frames::maxLength) return false;
  write(l, header{kind::deliver, static_cast<uint32_t>(length), l.number}, text);
  return true;
}

bool linkSync(int32_t id) {
  auto it = links.find(id);
  if (it == links.end() || it->second->broken) return false;
  it->second->syncing = true;
  write(*it->second, header{kind::sync, 0, 0}, nullptr);
  return true;
}

void forgetLink(int32_t id) {
  if (auto it = links.find(id); it != links.end()) closeLink(std::shared_ptr<link>(it->second));
}

}  // namespace shell
