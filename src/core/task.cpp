// Task groups, the waits a stop ends, the queue that runs on a group, and detached tasks.
#include "core/task.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "core/unique_fd.h"

namespace core {

namespace {

// Static initialisation runs on the process's initial thread, before main.
const std::thread::id mainThread = std::this_thread::get_id();

// The group whose task runs on this thread; none on the others.
thread_local const void* ownGroup = nullptr;

}  // namespace

// Shared by the group and its threads, so that a thread still finishing after its group ended on
// it reaches only this.
struct TaskGroup::state {
  std::mutex mu;
  std::condition_variable ended;  // a task's function has returned
  std::stop_source stop;
  // Set under mu with the stop, so that no task starts once a join has taken the threads.
  bool stopping = false;
  std::map<uint64_t, std::thread> threads;  // started and not yet joined, by number
  std::vector<uint64_t> done;               // the numbers of those whose function has returned
  uint64_t next = 0;
  size_t running = 0;  // tasks whose function has not returned

  static void run(std::shared_ptr<state> st, uint64_t n, Task fn);
  // The threads whose function has returned, out of the table; under mu.
  std::vector<std::thread> takeDone();
};

void TaskGroup::state::run(std::shared_ptr<state> st, uint64_t n, Task fn) {
  ownGroup = st.get();
  fn(st->stop.get_token());
  // The captures go first: one of them may be the last owner of the group's owner, whose end
  // then waits for the other tasks while this one still counts as running.
  fn = nullptr;
  {
    std::lock_guard lock(st->mu);
    st->done.push_back(n);
    --st->running;
  }
  st->ended.notify_all();
}

std::vector<std::thread> TaskGroup::state::takeDone() {
  std::vector<std::thread> out;
  for (uint64_t n : done) {
    if (auto it = threads.find(n); it != threads.end()) {
      out.push_back(std::move(it->second));
      threads.erase(it);
    }
  }
  done.clear();
  return out;
}

TaskGroup::TaskGroup() : st_(std::make_shared<state>()) {}

TaskGroup::~TaskGroup() {
  join();
  // Left only when the group ends on one of its own tasks: that thread runs on to its end, where
  // it touches nothing but the shared state.
  std::lock_guard lock(st_->mu);
  for (auto& [n, t] : st_->threads) t.detach();
  st_->threads.clear();
}

Result<void> TaskGroup::start(Task fn) {
  std::vector<std::thread> finished;
  Result<void> started;
  {
    std::lock_guard lock(st_->mu);
    if (st_->stopping) return fail("las tareas se están cerrando");
    // Ended threads are joined here, so that a long-lived group keeps only those still running.
    finished = st_->takeDone();
    const uint64_t n = st_->next;
    // Out of threads or memory is an answer to the caller, never the end of the process.
    try {
      std::thread t([st = st_, n, fn = std::move(fn)]() mutable { state::run(std::move(st), n, std::move(fn)); });
      st_->threads.emplace(n, std::move(t));
      ++st_->next;
      ++st_->running;
    } catch (const std::system_error& e) {
      started = fail(std::string("no se puede iniciar una tarea: ") + e.what());
    }
  }
  for (std::thread& t : finished) t.join();
  return started;
}

void TaskGroup::requestStop() {
  {
    std::lock_guard lock(st_->mu);
    st_->stopping = true;
  }
  // Outside the lock: the stop runs the tasks' wake-ups (stop callbacks) on this thread.
  st_->stop.request_stop();
}

bool TaskGroup::stopRequested() const {
  std::lock_guard lock(st_->mu);
  return st_->stopping;
}

std::stop_token TaskGroup::token() const { return st_->stop.get_token(); }

void TaskGroup::join() {
  const bool own = ownGroup == st_.get();
  std::vector<std::thread> others;
  {
    std::lock_guard lock(st_->mu);
    st_->stopping = true;
    st_->done.clear();
    for (auto it = st_->threads.begin(); it != st_->threads.end();) {
      if (it->second.get_id() == std::this_thread::get_id()) {
        ++it;
        continue;
      }
      others.push_back(std::move(it->second));
      it = st_->threads.erase(it);
    }
  }
  st_->stop.request_stop();
  for (std::thread& t : others) t.join();
  // Tasks a join on another thread took are waited for as well.
  std::unique_lock lock(st_->mu);
  st_->ended.wait(lock, [&] { return st_->running == (own ? 1u : 0u); });
}

bool pause(std::stop_token stop, std::chrono::steady_clock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

Woken waitReadable(int fd, std::stop_token stop, std::chrono::milliseconds timeout) {
  using namespace std::chrono;
  const bool forever = timeout.count() < 0;
  const auto deadline = steady_clock::now() + (forever ? milliseconds(0) : timeout);
  // A stop writes to an eventfd the poll waits on as well. Without one (out of descriptors) the
  // poll looks at the stop every 100 ms.
  UniqueFd wake;
  if (stop.stop_possible()) wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_callback onStop(stop, [w = wake.get()] {
    const uint64_t one = 1;
    if (w >= 0) (void)!::write(w, &one, sizeof one);
  });
  for (;;) {
    if (stop.stop_requested()) return Woken::stopped;
    int wait = -1;
    if (!forever) {
      const int64_t left = ceil<milliseconds>(deadline - steady_clock::now()).count();
      wait = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
    }
    if (!wake && stop.stop_possible()) wait = wait < 0 ? 100 : std::min(wait, 100);
    pollfd p[2] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
    const int n = ::poll(p, wake ? 2 : 1, wait);
    if (n < 0 && errno != EINTR && !pause(stop, milliseconds(100))) return Woken::stopped;
    if (stop.stop_requested()) return Woken::stopped;
    if (n > 0 && p[0].revents != 0) return Woken::ready;
    if (!forever && steady_clock::now() >= deadline) return Woken::timeout;
  }
}

bool TaskQueue::push(std::move_only_function<void()> fn) {
  std::lock_guard lock(st_->mu);
  if (group_.stopRequested()) return false;
  // A queue that ran dry starts a task again; a function is queued only where one will run it.
  if (!st_->running) {
    if (!group_.start([st = st_](std::stop_token) { drain(st); })) return false;
    st_->running = true;
  }
  st_->fns.push_back(std::move(fn));
  return true;
}

// Runs on after a stop until the queue is empty: what was pushed before it is not lost.
void TaskQueue::drain(const std::shared_ptr<State>& st) {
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

void startDetachedTask(std::move_only_function<void()> fn) { std::thread(std::move(fn)).detach(); }

bool onMainThread() { return std::this_thread::get_id() == mainThread; }

}  // namespace core
