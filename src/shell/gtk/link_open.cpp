// The delivery road's link (docs/architecture.md), on the main thread: the UI process's end of
// each page's link with the web process extension. When the extension of a new page asks (the
// user message "ulvo-link"), a socket pair is made, the extension's end goes in the answer and the
// link reader reads the other; a page whose web process is replaced asks again, and its new link
// replaces the old one. A link ends here too, when its window closes or the link reader finds its
// end.
#include <gio/gunixfdlist.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "shell/gtk/link.h"
#include "shell/gtk/shell.h"

namespace shell {
namespace {

// What each end may queue in the kernel: a few tunnel chunks, so a burst rarely waits for a
// wake-up of the other end.
constexpr int socketBuffer = 1 << 20;

}  // namespace

std::map<int32_t, std::shared_ptr<Link>>& links() {
  static std::map<int32_t, std::shared_ptr<Link>> open;
  return open;
}

// The socket is shut down, which ends the reading thread's reads of it; that thread lets the link
// go then.
void closeLink(const std::shared_ptr<Link>& l) {
  bool syncing = false;
  {
    std::lock_guard lock(pagesLock());
    if (l->closed) return;
    l->closed = true;
    if (l->writing) g_source_remove(l->writing);
    l->writing = 0;
    ::shutdown(l->fd.get(), SHUT_RDWR);
    if (auto it = links().find(l->id); it != links().end() && it->second == l) links().erase(it);
    syncing = std::exchange(l->syncing, false);
  }
  // Scripts waiting for the page to have run its deliveries need not wait for a page that is gone.
  if (syncing) pageSynced(l->id);
}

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
  std::shared_ptr<Link> old;
  {
    std::lock_guard lock(pagesLock());
    if (auto it = links().find(id); it != links().end()) old = it->second;
    links()[id] = l;
  }
  if (old) closeLink(old);
  readLink(l);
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

void forgetLink(int32_t id) {
  if (auto it = links().find(id); it != links().end()) closeLink(std::shared_ptr<Link>(it->second));
}

}  // namespace shell
