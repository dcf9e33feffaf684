// Background work and its owners: a task group that starts tasks on threads of its own, stops
// them and joins them; the waits a stop ends early (a pause, a descriptor); a queue that runs
// functions in order on a group; the few detached tasks that hold nothing of an owner; and the
// test for the process's main thread that main-thread-only operations assert.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "core/error.h"

namespace core {

// The owner of a set of tasks, each on a thread of its own with the group's stop token. Once a
// stop is requested the group starts no more tasks; join() (and the destructor) requests it and
// waits until every task has ended. A task must not touch main-thread state; it reaches the
// screen only through shell operations, and ends soon after a stop: its waits are the ones below
// (or others that a stop wakes).
//
// The owner of a group may be shared by the group's own tasks and so end on one of them: the
// group then waits for its other tasks and lets the calling one run to its end, since a thread
// cannot join itself. A task's captures are destroyed on its thread before the group hears of
// its end, so whatever they own goes before a join returns.
class TaskGroup {
 public:
  using Task = std::move_only_function<void(std::stop_token)>;

  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread. Refused, and fn dropped unrun, once a stop has been requested
  // ("las tareas se están cerrando") or when the system gives no thread ("no se puede iniciar una
  // tarea: ..."). Any thread, a task of the group included.
  Result<void> start(Task fn);
  // Asks every task to end and refuses new ones; returns at once.
  void requestStop();
  bool stopRequested() const;
  // The token every task is handed.
  std::stop_token token() const;
  // Requests a stop and waits until every task has ended, except the calling thread's own when it
  // is one of the group's tasks (two of them must not join at once: each would wait for the other).
  void join();

 private:
  struct state;
  std::shared_ptr<state> st_;
};

// Waits for `d` unless a stop is requested first; true when the whole time passed.
bool pause(std::stop_token stop, std::chrono::steady_clock::duration d);

// What a wait for a descriptor ended on.
enum class Woken { ready, timeout, stopped };

// Waits until `fd` is readable (or has hung up, or failed), `timeout` has passed (a negative one
// never passes) or a stop is requested.
Woken waitReadable(int fd, std::stop_token stop, std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

// Runs functions one after another, in the order they were pushed, on one task of its group at a
// time: a task starts with the first function pushed and ends once none is left. Any thread;
// functions pushed from one thread run in that thread's order. A stop of the group refuses what is
// pushed from then on, while everything pushed before it still runs (a join of the group waits for
// it): work such as a save is never lost.
class TaskQueue {
 public:
  explicit TaskQueue(TaskGroup& group) : group_(group) {}

  // False, and fn is dropped unrun, once the group's stop has been requested.
  bool push(std::move_only_function<void()> fn);

 private:
  struct State {
    std::mutex mu;
    std::deque<std::move_only_function<void()>> fns;
    bool running = false;
  };
  static void drain(const std::shared_ptr<State>& st);
  TaskGroup& group_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// Runs fn on a new thread that nobody joins. Only for tasks that hold nothing of an owner and may
// rightly outlive every one (the reaping of a program the host started, which holds only its
// process id and its place); everything else runs on a TaskGroup.
void startDetachedTask(std::move_only_function<void()> fn);

// True on the process's initial thread, where the shell's event loop and every callback run.
bool onMainThread();

}  // namespace core
