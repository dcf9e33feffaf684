// The one ordered way of scripts and deliveries into a window's page. Scripts are evaluated by
// the engine as they always were (user-agent scripts, with what that gives them: a page function
// the host calls may open a file chooser or a window); deliveries go over the page's link to the
// web process extension (page_link.cpp), which calls the page's __ulvoDeskDeliver with the text
// itself. The two are separate channels, each ordered in itself, so each window has a queue that
// keeps their order where one follows the other: a script waits until the extension has answered
// a sync sent behind the deliveries before it (so it has run them), and a delivery after scripts
// waits until the engine has run a marker script evaluated behind them. Deliveries never wait for
// one another, nor scripts; the waits come only where the kind changes, which tunnel traffic
// seldom does.
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "shell/gtk/shell.h"

namespace shell {
namespace {

struct freeText {
  void operator()(char* p) const { std::free(p); }
};

struct item {
  bool script = false;
  std::string text;                       // a script
  std::unique_ptr<char, freeText> bytes;  // a delivery, with its length and stamp
  size_t length = 0;
  uint64_t stamp = 0;
};

struct pageQueue {
  bool busy = false;      // waiting for a sync's answer or a marker's end: everything waits
  bool unsynced = false;  // deliveries sent since the last sync
  bool unmarked = false;  // scripts evaluated since the last marker
  std::deque<item> pending;
};

std::map<int32_t, pageQueue> queues;

void pump(int32_t id);

void resume(int32_t id) {
  auto q = queues.find(id);
  if (q == queues.end()) return;
  q->second.busy = false;
  pump(id);
}

// The marker script has run, so every script evaluated before it has.
void onMarker(GObject* view, GAsyncResult* result, gpointer id) {
  if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) g_object_unref(v);
  resume(GPOINTER_TO_INT(id));
}

// No completion callback: the result and any error are dropped, and nothing is kept per call.
void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void pump(int32_t id) {
  auto q = queues.find(id);
  if (q == queues.end()) return;
  auto v = st().views.find(id);
  if (v == st().views.end()) {
    forgetPage(id);
    return;
  }
  WebKitWebView* view = v->second;
  pageQueue& p = q->second;
  while (!p.busy && !p.pending.empty()) {
    item& next = p.pending.front();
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

void add(int32_t id, item it) {
  queues[id].pending.push_back(std::move(it));
  pump(id);
}

}  // namespace

void sendScript(int32_t id, std::string script) { add(id, item{true, std::move(script), nullptr, 0, 0}); }

void sendDelivery(int32_t id, uint64_t stamp, char* text, size_t length) {
  add(id, item{false, {}, std::unique_ptr<char, freeText>(text), length, stamp});
}

// The page has answered a sync (or its link ended).
void pageSynced(int32_t id) { resume(id); }

void forgetPage(int32_t id) {
  queues.erase(id);
  forgetLink(id);
}

}  // namespace shell
