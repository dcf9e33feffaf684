// The page's end of its link with the UI process (shell/gtk/link_frames.h). It asks for the link
// when its page is created, and again after a link ended, keeps what it sends in order until the
// link is there, reads deliveries and syncs as they come, and announces the top frame's document
// before anything of that document is sent, so the UI process judges every page message by the
// document that posted it. Nothing blocks: what the socket does not take now waits for it.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <unistd.h>

#include <map>

#include "shell/gtk/link_frames.h"
#include "shell/gtk/link_io.h"
#include "shell/gtk/webext/extension.h"

namespace webext {
namespace {

using shell::frames::Header;
using shell::frames::Kind;
using shell::frames::Sent;

struct Link {
  guint64 pageID = 0;
  WebKitWebPage* page = nullptr;
  int fd = -1;
  guint reading = 0;
  guint writing = 0;
  bool asking = false;
  bool refused = false;    // the UI process gave no link: what this document sends goes nowhere
  bool announced = false;  // the current document was announced to the link there is or comes
  shell::frames::Inbox in;
  shell::frames::Outbox out;  // what the socket did not take yet, or what waits for the link
  // The current document of the top frame: the engine's object (held weakly, so a new document
  // is never taken for an old one at the same address), its number and its URL.
  GWeakRef document;
  uint64_t number = 0;
  std::string url;  // as the engine gave it
  bool console = false;
};

std::map<guint64, Link*> links;

Link* linkOf(WebKitWebPage* page) {
  auto it = links.find(webkit_web_page_get_id(page));
  return it == links.end() ? nullptr : it->second;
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

gboolean onWritable(gint, GIOCondition, gpointer data);

// After a write: what the socket did not take waits until it can take more.
void wrote(Link& l, Sent s) {
  if (s == Sent::failed) closeLink(l);  // the UI process is gone
  else if (s == Sent::waiting && !l.writing) l.writing = g_unix_fd_add(l.fd, G_IO_OUT, onWritable, &l);
}

gboolean onWritable(gint, GIOCondition, gpointer data) {
  Link& l = *static_cast<Link*>(data);
  const Sent s = l.out.drain(l.fd);
  if (s == Sent::waiting) return G_SOURCE_CONTINUE;
  l.writing = 0;
  if (s == Sent::failed) closeLink(l);
  return G_SOURCE_REMOVE;
}

// Until the link is there, what the page sends waits for it.
void send(Link& l, Kind what, uint64_t arg, std::string_view text) {
  if (l.refused) return;
  const Header h{what, static_cast<uint32_t>(text.size()), arg};
  if (l.fd < 0) l.out.add(h, text);
  else wrote(l, l.out.send(l.fd, h, text.data()));
}

// One frame from the UI process; false when it is one no UI process sends, or the link ended while
// it was handled.
bool take(Link& l, const Header& h, const char* text) {
  if (h.what == Kind::deliver) deliver(l.page, h.arg, text, h.length);
  else if (h.what == Kind::sync && h.length == 0) send(l, Kind::synced, 0, {});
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
  l.reading = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onReadable, &l);
  wrote(l, l.out.drain(fd));
}

void ask(Link& l) {
  l.asking = true;
  webkit_web_page_send_message_to_view(l.page, webkit_user_message_new(shell::frames::askLink, nullptr), nullptr,
                                       onAnswer, GSIZE_TO_POINTER(l.pageID));
}

void onPageGone(gpointer data, GObject*) {
  auto* l = static_cast<Link*>(data);
  closeLink(*l);
  g_weak_ref_clear(&l->document);
  links.erase(l->pageID);
  delete l;
}

}  // namespace

void watchPage(WebKitWebPage* page) {
  auto* l = new Link;
  l->pageID = webkit_web_page_get_id(page);
  l->page = page;
  g_weak_ref_init(&l->document, nullptr);
  links[l->pageID] = l;
  g_object_weak_ref(G_OBJECT(page), onPageGone, l);
  ask(*l);
}

// document.URL, not the frame's URI, which may already name a load in progress (as after an
// ignored response). Comparing the engine's text with the last one costs a copy of the URL, and
// spares parsing it for every message and delivery.
Document currentDocument(WebKitWebPage* page) {
  Link* l = linkOf(page);
  if (!l) return {0, false};
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitDOMDocument* doc = webkit_web_page_get_dom_document(page);
  gpointer was = g_weak_ref_get(&l->document);
  gchar* url = doc ? webkit_dom_document_get_url(doc) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (was) g_object_unref(was);
  const bool fresh = static_cast<gpointer>(doc) != was;
  if (fresh) {
    ++l->number;
    g_weak_ref_set(&l->document, doc);
    l->refused = false;
  }
  if (l->fd < 0 && !l->asking && !l->refused) ask(*l);
  const std::string_view raw = url ? url : "";
  if (fresh || !l->announced || raw != l->url) {
    l->url = raw;
    gchar* valid = g_utf8_make_valid(l->url.c_str(), -1);
    l->console = core::sameOrigin(valid, consoleOrigin());
    l->announced = true;
    send(*l, Kind::document, l->number, valid);
    g_free(valid);
  }
  g_free(url);
  return {l->number, l->console};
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
