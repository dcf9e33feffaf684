// The one ordered way of scripts and deliveries into a window's page. Scripts are evaluated by
// the engine as they always were (user-agent scripts, with what that gives them: a page function
// the host calls may open a file chooser or a window); deliveries go to the web process extension
// as user messages, which call the page's __ulvoDeskDeliver with the text itself. The two are
// separate channels, each ordered in itself, so each window has a queue that keeps their order
// where one follows the other: a script waits until the extension has answered a sync message sent
// behind the deliveries before it (so it has run them), and a delivery after scripts waits until
// the engine has run a marker script evaluated behind them. Deliveries never wait for one another,
// nor scripts; the waits come only where the kind changes, which tunnel traffic seldom does.
#include <deque>
#include <map>
#include <string>

#include "shell/gtk/shell.h"

namespace shell {
namespace {

struct item {
  bool script = false;
  std::string text;         // a script
  GBytes* bytes = nullptr;  // a delivery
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

// The extension's answer (or WebKit's, when no extension took the message): every delivery sent
// before the sync has run.
void onSynced(GObject* view, GAsyncResult* result, gpointer id) {
  if (WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
    g_object_unref(reply);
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
      p.busy = true;
      p.unsynced = false;
      webkit_web_view_send_message_to_page(view, webkit_user_message_new("ulvo-sync", nullptr), nullptr, onSynced,
                                           GINT_TO_POINTER(id));
    } else if (!next.script && p.unmarked) {
      p.busy = true;
      p.unmarked = false;
      webkit_web_view_evaluate_javascript(view, "0", -1, nullptr, nullptr, nullptr, onMarker, GINT_TO_POINTER(id));
    } else if (next.script) {
      evaluate(view, next.text);
      p.unmarked = true;
      p.pending.pop_front();
    } else {
      GVariant* text = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, next.bytes, TRUE);
      webkit_web_view_send_message_to_page(view, webkit_user_message_new("ulvo-deliver", text), nullptr, nullptr,
                                           nullptr);
      g_bytes_unref(next.bytes);
      p.unsynced = true;
      p.pending.pop_front();
    }
  }
}

void add(int32_t id, item it) {
  queues[id].pending.push_back(std::move(it));
  pump(id);
}

}  // namespace

void sendScript(int32_t id, std::string script) { add(id, item{true, std::move(script), nullptr}); }

void sendDelivery(int32_t id, GBytes* text) { add(id, item{false, {}, text}); }

void forgetPage(int32_t id) {
  auto q = queues.find(id);
  if (q == queues.end()) return;
  for (auto& it : q->second.pending)
    if (it.bytes) g_bytes_unref(it.bytes);
  queues.erase(q);
}

}  // namespace shell
