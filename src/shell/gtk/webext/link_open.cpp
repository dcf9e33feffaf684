// The delivery road's link (docs/architecture.md), on the web process's main thread: the page's
// end of its link with the UI process. It asks for the link (the user message "ulvo-link") when
// its page is created, and again once a new document needs one after a link ended; the answer
// carries the socket, which is then read (link_read.cpp) and written (link_write.cpp), what waited
// for the link first.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <map>

#include "shell/gtk/webext/link.h"

namespace webext {
namespace {

std::map<guint64, Link*> links;

void onAnswer(GObject* page, GAsyncResult* result, gpointer id) {
  WebKitUserMessage* answer = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, nullptr);
  auto it = links.find(GPOINTER_TO_SIZE(id));
  int fd = -1;
  if (it != links.end() && answer) {
    GUnixFDList* fds = webkit_user_message_get_fd_list(answer);
    if (fds && g_unix_fd_list_get_length(fds) == 1) fd = g_unix_fd_list_get(fds, 0, nullptr);
  }
  if (answer) g_object_unref(answer);
  if (it == links.end()) return;
  Link& l = *it->second;
  l.asking = false;
  if (fd < 0) {
    // No link for this page: nothing it sends until its next document goes anywhere.
    l.refused = true;
    l.out.clear();
    return;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  l.fd = fd;
  readLink(l);
  wrote(l, l.out.drain(fd));
}

void onPageGone(gpointer data, GObject*) {
  auto* l = static_cast<Link*>(data);
  closeLink(*l);
  g_weak_ref_clear(&l->document);
  links.erase(l->pageID);
  delete l;
}

}  // namespace

Link* linkOf(WebKitWebPage* page) {
  auto it = links.find(webkit_web_page_get_id(page));
  return it == links.end() ? nullptr : it->second;
}

void ask(Link& l) {
  l.asking = true;
  webkit_web_page_send_message_to_view(l.page, webkit_user_message_new(shell::frames::askLink, nullptr), nullptr,
                                       onAnswer, GSIZE_TO_POINTER(l.pageID));
}

void closeLink(Link& l) {
  if (l.reading) g_source_remove(l.reading);
  if (l.writing) g_source_remove(l.writing);
  l.reading = l.writing = 0;
  if (l.fd >= 0) ::close(l.fd);
  l.fd = -1;
  l.in.clear();
  l.out.clear();
  l.announced = false;
}

void watchPage(WebKitWebPage* page) {
  auto* l = new Link;
  l->pageID = webkit_web_page_get_id(page);
  l->page = page;
  g_weak_ref_init(&l->document, nullptr);
  links[l->pageID] = l;
  g_object_weak_ref(G_OBJECT(page), onPageGone, l);
  ask(*l);
}

}  // namespace webext
