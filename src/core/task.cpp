// Detached background threads, and the queue that runs functions in order on them.
#include "core/task.h"

#include <thread>

namespace core {

namespace {
// Static initialisation runs on the process's initial thread, before main.
const std::thread::id mainThread = std::this_thread::get_id();
}  // namespace

void startTask(std::move_only_function<void()> fn) { std::thread(std::move(fn)).detach(); }

void taskQueue::push(std::move_only_function<void()> fn) {
  {
    std::lock_guard lock(st_->mu);
    st_->fns.push_back(std::move(fn));
    if (st_->running) return;
    st_->running = true;
  }
  startTask([st = st_] { drain(st); });
}

void taskQueue::drain(const std::shared_ptr<state>& st) {
  for (;;) {
    std::move_only_function<void()> fn;
    {
      std::lock_guard lock(st->mu);
      if (st->fns.empty()) {
        st->running = false;
        return;
      }
      fn = std::move(st->fns.front());
      st->fns.pop_front();
    }
    fn();
  }
}

bool onMainThread() { return std::this_thread::get_id() == mainThread; }

}  // namespace core
