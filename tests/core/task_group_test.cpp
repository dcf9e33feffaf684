// The task group: a stop ends the waits of its tasks and refuses new tasks, and an owner shared by
// its own tasks may end on one of them.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "core/task.h"
#include "core/unique_fd.h"

namespace {

using namespace std::chrono_literals;

// A pause and a wait for a descriptor that would last an hour both end at the stop, and say so.
TEST(TaskGroup, AStopEndsTheWaitsOfItsTasks) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  core::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  std::atomic<int> paused{-1}, waited{-1};
  {
    core::TaskGroup group;
    EXPECT_TRUE(group.start([&](std::stop_token stop) { paused = core::pause(stop, 1h); }));
    EXPECT_TRUE(group.start(
        [&](std::stop_token stop) { waited = static_cast<int>(core::waitReadable(readEnd.get(), stop, 1h)); }));
  }
  EXPECT_EQ(paused.load(), 0) << "the pause said its time had passed";
  EXPECT_EQ(waited.load(), static_cast<int>(core::Woken::stopped));
  // Without a stop they last their time, and a readable descriptor ends its wait at once.
  EXPECT_TRUE(core::pause({}, 1ms));
  EXPECT_EQ(core::waitReadable(readEnd.get(), {}, 1ms), core::Woken::timeout);
  ASSERT_EQ(::write(writeEnd.get(), "x", 1), 1);
  EXPECT_EQ(core::waitReadable(readEnd.get(), {}, 1h), core::Woken::ready);
}

// Once a stop is requested a task is refused, and its function dropped unrun; tasks started before
// it see the stop on their token.
TEST(TaskGroup, NoTaskStartsAfterAStop) {
  core::TaskGroup group;
  std::promise<bool> sawStop;
  std::future<bool> seen = sawStop.get_future();
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  EXPECT_TRUE(group.start([started, p = std::move(sawStop)](std::stop_token stop) mutable {
    started.wait();
    p.set_value(stop.stop_requested());
  }));
  group.requestStop();
  EXPECT_TRUE(group.stopRequested());
  auto held = std::make_shared<int>(0);
  bool ran = false;
  EXPECT_FALSE(group.start([&ran, held](std::stop_token) { ran = true; }));
  EXPECT_EQ(held.use_count(), 1) << "the refused function was kept";
  go.set_value();
  EXPECT_TRUE(seen.get());
  group.join();
  EXPECT_FALSE(ran);
}

// A thread the system refuses is an error of start, never the end of the process: a child
// process whose address space has no room left for more threads' stacks asks for them.
TEST(TaskGroup, AThreadTheSystemRefusesIsAnError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under the limit the sanitizer's own allocations fail before the thread's stack";
#endif
  const pid_t child = fork();
  if (child == 0) {
    core::TaskGroup group;
    auto statm = std::ifstream("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    const rlim_t size = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    const rlimit room{size + (1 << 20), size + (1 << 20)};
    if (::setrlimit(RLIMIT_AS, &room) != 0) _exit(3);
    // Stacks of ended threads are kept for new ones: tasks that stay until the stop use them up.
    core::Result<void> started;
    for (int i = 0; i < 1000 && started; ++i)
      started = group.start([](std::stop_token stop) { core::pause(stop, 1h); });
    if (started) _exit(1);
    group.join();
    _exit(started.error().text().starts_with("no se puede iniciar una tarea: ") ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the process ended on a signal: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: started anyway, 2: another error, 3: no limit set";
}

// The owner of a group, shared by the group's tasks.
struct Owner {
  core::TaskGroup tasks;
};

// The last holder of the owner is one of its tasks: the owner's end there waits for the other task
// (which ends at the stop) and leaves the calling task to finish on its own, instead of joining
// itself.
TEST(TaskGroup, AnOwnerEndsOnItsOwnTask) {
  std::atomic<bool> siblingEnded{false};
  std::promise<bool> afterEnd;
  std::future<bool> ended = afterEnd.get_future();
  std::promise<void> letGo;
  std::shared_future<void> released = letGo.get_future().share();
  auto owner = std::make_shared<Owner>();
  EXPECT_TRUE(owner->tasks.start([&siblingEnded](std::stop_token stop) {
    core::pause(stop, 1h);
    siblingEnded = true;
  }));
  EXPECT_TRUE(
      owner->tasks.start([o = owner, released, p = std::move(afterEnd), &siblingEnded](std::stop_token) mutable {
        released.wait();
        o.reset();  // the last reference: the owner ends here
        p.set_value(siblingEnded.load());
      }));
  owner.reset();
  letGo.set_value();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the owner's end on its own task hangs";
  EXPECT_TRUE(ended.get()) << "the owner ended before its other task";
}

}  // namespace
