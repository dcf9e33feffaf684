// The delivery road (docs/architecture.md), page to host, step 5, from the link reader to the
// main thread: what the reader read for the main thread waits in its link's queue of reads, in the
// order read (forMain, on the link reader), and one main-queue job drains it (handleReads, on the
// main thread, also from a modal dialog's nested loop): goOnMessage runs for a window in the web
// view table, and a sync's answer lets the window's page channel go on. Short texts are copied
// out, long ones keep the buffer they were read into; once a link's queue keeps more than
// maxWaiting, the reader stops watching that link until the main thread has brought it under half.
#include <sys/epoll.h>

#include "shell/desk.h"
#include "shell/gtk/link.h"
#include "shell/gtk/main_queue.h"
#include "shell/gtk/shell.h"

namespace shell {
namespace {

// A text shorter than this is copied out of the link's buffer for the main thread: a post read on
// its own would otherwise keep a whole read's buffer (256 KiB at least) while it waits. A longer
// one is handed on where it lies, and the buffer's capacity is counted for it.
constexpr size_t copiedBelow = size_t{64} << 10;

// The memory one link's reads may keep waiting for the main thread. Past it the link is not read
// until the main thread has brought it under half: a page that posts faster than the main thread
// takes its messages then waits in its own process, as it did when the main loop read the link.
constexpr size_t maxWaiting = size_t{64} << 20;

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
    const AnsweringAsOf answering(l->id, r.stamp);
    goOnMessage(l->id, r.text);
  }
}

}  // namespace

Read postRead(Link& l, const char* text, uint32_t length, uint64_t stamp) {
  if (length < copiedBelow) {
    auto copy = std::make_shared<const std::string>(text, length);
    const char* at = copy->data();
    const size_t cost = sizeof(Read) + copy->capacity();
    return Read{Read::post, std::move(copy), at, stamp, cost};
  }
  return Read{Read::post, l.in.hold(), text, stamp, sizeof(Read) + l.in.capacity()};
}

// The first read of a run wakes the main thread. Once they keep more than maxWaiting, a link still
// open leaves the reading thread's set (rather than staying in it for no events, which would still
// report a hang-up over and over) until the main thread takes it back.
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

}  // namespace shell
