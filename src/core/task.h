// The one place that starts background tasks: detached threads that the process never joins, a
// queue that runs functions in order on such a task, and the test for the process's main thread
// that main-thread-only operations assert.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace core {

// Runs fn on a new detached thread. Tasks must not touch main-thread state; they reach the
// screen only through shell operations. A task may own what it carries (a descriptor, say).
void startTask(std::move_only_function<void()> fn);

// Runs functions one after another, in the order they were pushed, on one task at a time: a
// task starts with the first function pushed and ends once none is left. Any thread; functions
// pushed from one thread run in that thread's order.
class taskQueue {
 public:
  void push(std::move_only_function<void()> fn);

 private:
  struct state {
    std::mutex mu;
    std::deque<std::move_only_function<void()>> fns;
    bool running = false;
  };
  static void drain(const std::shared_ptr<state>& st);
  std::shared_ptr<state> st_ = std::make_shared<state>();
};

// True on the process's initial thread, where the shell's event loop and every callback run.
bool onMainThread();

}  // namespace core
