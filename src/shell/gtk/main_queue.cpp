// The main queue: a GSource on the default main context that runs queued work in call order.
// It may recurse, so a modal dialog's nested loop keeps draining it (page scripts and tunnel
// traffic do not stall while a question is open); each item still starts in FIFO order.
#include "shell/gtk/main_queue.h"

#include <glib.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/task.h"

namespace shell {
namespace {

std::mutex mu;
std::deque<Work> items;
GSource* source = nullptr;

bool pending() {
  std::lock_guard lock(mu);
  return !items.empty();
}

gboolean prepare(GSource*, gint* timeout) {
  *timeout = -1;
  return pending();
}

gboolean check(GSource*) { return pending(); }

// Runs the items that were queued when the dispatch began, then yields to the other sources
// of the loop, so that a steady stream of work does not starve input and drawing.
gboolean dispatch(GSource*, GSourceFunc, gpointer) {
  size_t n;
  {
    std::lock_guard lock(mu);
    n = items.size();
  }
  for (; n > 0; --n) {
    Work next;
    {
      std::lock_guard lock(mu);
      if (items.empty()) break;
      next = std::move(items.front());
      items.pop_front();
    }
    next();
  }
  return G_SOURCE_CONTINUE;
}

GSourceFuncs funcs = {prepare, check, dispatch, nullptr, nullptr, nullptr};

}  // namespace

void startMainQueue() {
  source = g_source_new(&funcs, sizeof(GSource));
  g_source_set_can_recurse(source, TRUE);
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_attach(source, nullptr);
}

void queue(Work w) {
  bool first;
  {
    std::lock_guard lock(mu);
    first = items.empty();
    items.push_back(std::move(w));
  }
  // Work already waiting has woken the loop, or the loop sees it before it next sleeps (prepare
  // and check look at the queue): one wake-up per batch, not one per item of a stream.
  if (first) g_main_context_wakeup(nullptr);
}

void wait(const std::function<void()>& w) {
  if (core::onMainThread()) {
    w();
    return;
  }
  std::mutex doneMu;
  std::condition_variable cv;
  bool done = false;
  queue([&] {
    w();
    std::lock_guard lock(doneMu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(doneMu);
  cv.wait(lock, [&] { return done; });
}

}  // namespace shell
