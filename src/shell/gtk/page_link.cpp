// The UI process's end of each page's link with the web process extension
// (shell/gtk/link_frames.h): the socket pair made when the extension asks for it, the page
// messages read from it with their acceptance checks, and the deliveries and syncs written to it.
// The links are read on a thread of their own (one epoll set for them all), off the main loop: a
// page message the host takes there (a tunnel's connection op, goOnLinkMessage) is handled at once
// on that thread, everything else goes to the main thread in the order read, through each link's
// queue of what it read for the main thread, which is bounded: past it the link is not read.
// A message is accepted only from a page of a window in the web view table, with a string body,
// posted by a top-frame document of the console origin: the extension defines the handler in top
// frames only and announces each document (its number and URL) before anything of it. A delivery
// goes only to the document that was current when it was asked for.
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/unique_fd.h"
#include "shell/desk.h"
#include "shell/gtk/link_frames.h"
#include "shell/gtk/link_io.h"
#include "shell/gtk/main_queue.h"
#include "shell/gtk/shell.h"

namespace shell {
namespace {

using frames::Header;
using frames::Kind;

// Documents announced by all pages so far. A delivery stamped with a smaller count was asked for
// before its page's current document was known, so it was meant for an earlier one.
std::atomic<uint64_t> documents{0};

// While the main thread handles a page message, the count as it was when the message was read:
// what the host answers then is meant for the document that sent it, even when the link has read
// the announcement of a newer one meanwhile. 0: none is handled.
thread_local uint64_t handlingStamp = 0;

// What the link read for the main thread, in the order read.
struct Read {
  enum Kind { post, synced, ended } kind;
  std::shared_ptr<const std::string> buffer;  // where the text lies
  const char* text = nullptr;
  uint64_t stamp = 0;
  size_t cost = sizeof(Read);  // the memory it keeps while it waits, its text's buffer too
};

// A text shorter than this is copied out of the link's buffer for the main thread: a post read on
// its own would otherwise keep a whole read's buffer (256 KiB at least) while it waits. A longer
// one is handed on where it lies, and the buffer's capacity is counted for it.
constexpr size_t copiedBelow = size_t{64} << 10;

// The memory one link's reads may keep waiting for the main thread. Past it the link is not read
// until the main thread has brought it under half: a page that posts faster than the main thread
// takes its messages then waits in its own process, as it did when the main loop read the link.
constexpr size_t maxWaiting = size_t{64} << 20;

// What each end may queue in the kernel: a few tunnel chunks, so a burst rarely waits for a
// wake-up of the other end.
constexpr int socketBuffer = 1 << 20;

struct Link {
  int32_t id = 0;
  // Closed when the link goes, which the reading thread and the main thread both hold; until
  // then an ended link is only shut down, so neither meets a reused descriptor.
  core::UniqueFd fd;
  guint writing = 0;
  // What was read (on the reading thread), and the frames the socket did not take yet.
  frames::Inbox in{frames::maxPostLength};
  frames::Outbox out;
  // Written on the reading thread under pagesLock (which writers hold), read there without it.
  uint64_t number = 0;   // the page's number of its current document
  uint64_t known = 0;    // the count of documents once it was announced; 0: none yet
  bool console = false;  // its URL is of the console origin
  // Under pagesLock.
  bool syncing = false;
  bool broken = false;  // a write failed: the page is going, nothing more is written
  bool closed = false;  // the link is gone: nothing more is read, written or handled
  // What the reading thread left for the main thread, under its own lock, with the memory it keeps
  // and whether the link is out of the reading thread's epoll set (ep) for it.
  std::mutex readMu;
  std::deque<Read> reads;
  size_t waiting = 0;
  bool paused = false;
  int ep = -1;
};

std::map<int32_t, std::shared_ptr<Link>> links;

// On the main thread, without pagesLock. The socket is shut down, which ends the reading thread's
// reads of it; that thread lets the link go then.
void closeLink(const std::shared_ptr<Link>& l) {
  bool syncing = false;
  {
    std::lock_guard lock(pagesLock());
    if (l->closed) return;
    l->closed = true;
    if (l->writing) g_source_remove(l->writing);
    l->writing = 0;
    ::shutdown(l->fd.get(), SHUT_RDWR);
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

// What the main thread does with what the link read, in order. A handler that runs a nested loop
// (a modal dialog) sees this run again from there, and it goes on with the next reads meanwhile.
void handleReads(const std::shared_ptr<Link>& l) {
  for (;;) {
    Read r;
    {
      std::lock_guard lock(l->readMu);
      if (l->reads.empty()) return;
      r = std::move(l->reads.front());
      l->reads.pop_front();
      l->waiting -= r.cost;
      // Watched again: the reading thread reads what waits in the socket, and finds its end if the
      // link was closed meanwhile, which it alone lets go of.
      if (l->paused && l->waiting < maxWaiting / 2) {
        l->paused = false;
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = l.get();
        ::epoll_ctl(l->ep, EPOLL_CTL_ADD, l->fd.get(), &e);
      }
    }
    if (r.kind == Read::ended) {
      closeLink(l);  // the page's web process ended, or sent what no extension sends
      continue;
    }
    bool syncing = false;
    {
      std::lock_guard lock(pagesLock());
      if (l->closed) continue;
      if (r.kind == Read::synced) syncing = std::exchange(l->syncing, false);
    }
    if (syncing) pageSynced(l->id);
    if (r.kind != Read::post || !st().views.contains(l->id)) continue;
    const uint64_t was = std::exchange(handlingStamp, r.stamp);
    goOnMessage(l->id, r.text);
    handlingStamp = was;
  }
}

// Leaves reads for the main thread; the first of a run wakes it. Once they keep more than
// maxWaiting, a link still open leaves the reading thread's set (rather than staying in it for no
// events, which would still report a hang-up over and over) until the main thread takes it back.
void forMain(const std::shared_ptr<Link>& l, std::vector<Read>& got, bool open) {
  if (got.empty()) return;
  bool first;
  {
    std::lock_guard lock(l->readMu);
    first = l->reads.empty();
    for (Read& r : got) {
      l->waiting += r.cost;
      l->reads.push_back(std::move(r));
    }
    if (open && !l->paused && l->waiting > maxWaiting) {
      l->paused = true;
      ::epoll_ctl(l->ep, EPOLL_CTL_DEL, l->fd.get(), nullptr);
    }
  }
  got.clear();
  if (first) queue([l] { handleReads(l); });
}

// One frame from the page, on the reading thread; false when it is one no extension sends. A
// document is counted where it comes in the stream, so each message is judged, and later answered,
// as of the document that sent it.
bool take(Link& l, const Header& h, const char* text, std::vector<Read>& got) {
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
      if (h.arg != 1 || !l.console || goOnLinkMessage(l.id, text)) return true;
      if (h.length < copiedBelow) {
        auto copy = std::make_shared<const std::string>(text, h.length);
        const char* at = copy->data();
        const size_t cost = sizeof(Read) + copy->capacity();
        got.push_back(Read{Read::post, std::move(copy), at, documents.load(), cost});
      } else {
        got.push_back(Read{Read::post, l.in.hold(), text, documents.load(), sizeof(Read) + l.in.capacity()});
      }
      return true;
    case Kind::synced: got.push_back(Read{Read::synced, nullptr, nullptr, 0}); return true;
    default: return false;
  }
}

// The reading thread: one epoll set of every link, for the life of the process.
class Reader {
 public:
  static Reader& get() {
    static Reader* r = new Reader;
    return *r;
  }

  void watch(const std::shared_ptr<Link>& l) {
    std::lock_guard lock(mu_);
    held_[l.get()] = l;
    {
      std::lock_guard reads(l->readMu);
      l->ep = ep_.get();
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = l.get();
    ::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, l->fd.get(), &e);
  }

 private:
  Reader() : ep_(::epoll_create1(EPOLL_CLOEXEC)) {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    epoll_event events[64];
    std::vector<Read> got;
    for (;;) {
      const int n = ::epoll_wait(ep_.get(), events, 64, -1);
      for (int i = 0; i < n; ++i) {
        std::shared_ptr<Link> l;
        {
          std::lock_guard lock(mu_);
          if (auto it = held_.find(static_cast<Link*>(events[i].data.ptr)); it != held_.end()) l = it->second;
        }
        if (!l) continue;
        // A long text left for the main thread holds its buffer, so the next read goes into a fresh
        // one.
        const bool open = frames::serve(l->fd.get(), l->in,
                                        [&](const Header& h, const char* text) { return take(*l, h, text, got); });
        goOnLinkMessage(l->id, nullptr);
        if (!open) got.push_back(Read{Read::ended, nullptr, nullptr, 0});
        forMain(l, got, open);
        if (!open) {
          std::lock_guard lock(mu_);
          ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, l->fd.get(), nullptr);
          held_.erase(l.get());
        }
      }
    }
  }

  const core::UniqueFd ep_;
  std::mutex mu_;
  std::map<Link*, std::shared_ptr<Link>> held_;
};

}  // namespace

uint64_t deliveryStamp() { return handlingStamp ? handlingStamp : documents.load(); }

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
    if (auto it = links.find(id); it != links.end()) old = it->second;
    links[id] = l;
  }
  if (old) closeLink(old);
  Reader::get().watch(l);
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
  if (l.broken || l.closed || l.known == 0 || stamp < l.known || length > frames::maxLength) return false;
  write(l, Header{Kind::deliver, static_cast<uint32_t>(length), l.number}, text);
  return true;
}

bool linkSync(int32_t id) {
  auto it = links.find(id);
  if (it == links.end() || it->second->broken || it->second->closed) return false;
  it->second->syncing = true;
  write(*it->second, Header{Kind::sync, 0, 0}, nullptr);
  return true;
}

void forgetLink(int32_t id) {
  if (auto it = links.find(id); it != links.end()) closeLink(std::shared_ptr<Link>(it->second));
}

}  // namespace shell
