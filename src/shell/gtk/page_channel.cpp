// The delivery road (docs/architecture.md), host to page, step 2, on the caller's thread and then
// the main thread: where deskEval and deskDeliver arrive from the host (host/page_sends.cpp), the
// one ordered way of scripts and deliveries into a window's page.
// Scripts are evaluated by the engine as they always were (user-agent scripts, with what that
// gives them: a page function the host calls may open a file chooser or a window); deliveries go
// over the page's link (link_write.cpp) to the web process extension, which calls the page's
// __ulvoDeskDeliver with the text itself. The two are separate channels, each ordered in itself,
// so each window has a queue that keeps their order where one follows the other: a script waits
// until the extension has answered a sync sent behind the deliveries before it (so it has run
// them), and a delivery after scripts waits until the engine has run a marker script evaluated
// behind them. Deliveries never wait for one another, nor scripts; the waits come only where the
// kind changes, which tunnel traffic seldom does.
//
// A delivery asked for while its window's way is idle (nothing queued or on its way to the queue,
// nothing waited for) goes to the link at once from the thread that asked, which spares it the hop
// through the main queue: on a round trip through a tunnel that hop is one of the few wake-ups it
// has. Everything else goes through the main queue, in call order. One lock guards the queues and
// the links' writing side, so a delivery is written from one thread at a time.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/unique_handle.h"
#include "shell/desk.h"
#include "shell/gtk/main_queue.h"
#include "shell/gtk/shell.h"

namespace shell {
namespace {

struct Item {
  bool script = false;
  std::string text;        // a script
  core::UniqueText bytes;  // a delivery, with its length and stamp
  size_t length = 0;
  uint64_t stamp = 0;
};

struct PageQueue {
  bool busy = false;      // waiting for a sync's answer or a marker's end: everything waits
  bool unsynced = false;  // deliveries sent since the last sync
  bool unmarked = false;  // scripts evaluated since the last marker
  int coming = 0;         // items asked for and still on the main queue
  std::deque<Item> pending;

  bool idle() const { return !busy && !unmarked && coming == 0 && pending.empty(); }
};

std::map<int32_t, PageQueue> queues;

void pump(int32_t id);

void resume(int32_t id) {
  {
    std::lock_guard lock(pagesLock());
    auto q = queues.find(id);
    if (q == queues.end()) return;
    q->second.busy = false;
  }
  pump(id);
}

// The marker script has run, so every script evaluated before it has.
void onMarker(GObject* view, GAsyncResult* result, gpointer id) {
  if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
    g_object_unref(v);
  resume(GPOINTER_TO_INT(id));
}

// No completion callback: the result and any error are dropped, and nothing is kept per call.
void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void pump(int32_t id) {
  assertMainThread();
  std::unique_lock lock(pagesLock());
  auto q = queues.find(id);
  if (q == queues.end()) return;
  auto v = st().views.find(id);
  if (v == st().views.end()) {
    queues.erase(q);
    lock.unlock();
    forgetLink(id);
    return;
  }
  WebKitWebView* view = v->second;
  PageQueue& p = q->second;
  while (!p.busy && !p.pending.empty()) {
    Item& next = p.pending.front();
    if (next.script && p.unsynced) {
      p.unsynced = false;
      // Without a link there is no page that could still be running a delivery.
      p.busy = linkSync(id);
    } else if (!next.script && p.unmarked) {
      p.busy = true;
      p.unmarked = false;
      webkit_web_view_evaluate_javascript(view, "0", -1, nullptr, nullptr, nullptr, onMarker, GINT_TO_POINTER(id));
    } else if (next.script) {
      evaluate(view, next.text);
      p.unmarked = true;
      p.pending.pop_front();
    } else {
      p.unsynced |= linkDeliver(id, next.stamp, next.bytes.get(), next.length);
      p.pending.pop_front();
    }
  }
}

// An item taken from the main queue, in its place behind what came before it.
void arrive(int32_t id, Item it) {
  {
    std::lock_guard lock(pagesLock());
    PageQueue& p = queues[id];
    p.coming--;
    p.pending.push_back(std::move(it));
  }
  pump(id);
}

}  // namespace

std::mutex& pagesLock() {
  static std::mutex mu;
  return mu;
}

void queueScript(int32_t id, std::string script) {
  {
    std::lock_guard lock(pagesLock());
    queues[id].coming++;
  }
  queue([id, s = std::move(script)]() mutable { arrive(id, Item{true, std::move(s), nullptr, 0, 0}); });
}

void queueDelivery(int32_t id, char* text, size_t length) { queueDelivery(id, text, length, deliveryStamp(id)); }

void queueDelivery(int32_t id, char* text, size_t length, uint64_t stamp) {
  core::UniqueText owned(text);
  {
    std::lock_guard lock(pagesLock());
    auto q = queues.find(id);
    if (q == queues.end() || q->second.idle()) {
      // Only a window with a link gets a record here: a gone window gets nothing, and keeps none.
      if (linkDeliver(id, stamp, owned.get(), length)) queues[id].unsynced = true;
      return;
    }
    q->second.coming++;
  }
  queue([id, t = std::move(owned), length, stamp]() mutable {
    arrive(id, Item{false, {}, std::move(t), length, stamp});
  });
}

void sendScript(int32_t id, std::string script) {
  {
    std::lock_guard lock(pagesLock());
    queues[id].pending.push_back(Item{true, std::move(script), nullptr, 0, 0});
  }
  pump(id);
}

// The page has answered a sync (or its link ended).
void pageSynced(int32_t id) { resume(id); }

void forgetPage(int32_t id) {
  {
    std::lock_guard lock(pagesLock());
    queues.erase(id);
  }
  forgetLink(id);
}

}  // namespace shell

extern "C" {

void deskEval(int32_t id, const char* script) { shell::queueScript(id, shell::text(script)); }

// The text goes to the extension as it is, meant for the document the page shows now, not for one
// the page may have loaded by the time it is sent.
void deskDeliver(int32_t id, char* text, size_t length) { shell::queueDelivery(id, text, length); }

}  // extern "C"
