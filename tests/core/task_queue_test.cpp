// The task queue: functions run in the order pushed, never two at once, a queue that ran dry
// starts again, and a stop of its group loses nothing pushed before it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/task.h"
#include "support/process_state.h"

namespace {

using namespace std::chrono_literals;

TEST(TaskQueue, InOrderOneAtATime) {
  const int idle = testsupport::idleThreadCount();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> ran;
  std::atomic<int> running{0};
  bool overlapped = false;
  core::TaskGroup group;
  core::TaskQueue q{group};
  auto job = [&](int i) {
    return [&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      std::this_thread::yield();
      running.fetch_sub(1);
      std::lock_guard lock(mu);
      ran.push_back(i);
      cv.notify_all();
    };
  };
  auto waitFor = [&](size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return ran.size() >= n; });
  };
  constexpr int n = 2000;
  for (int i = 0; i < n; ++i) q.push(job(i));
  ASSERT_TRUE(waitFor(n));
  // Dry once its task has ended: the next push starts a task again.
  ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::threadCount() <= idle; }));
  q.push(job(n));
  ASSERT_TRUE(waitFor(n + 1));
  std::lock_guard lock(mu);
  for (int i = 0; i <= n; ++i) ASSERT_EQ(ran[static_cast<size_t>(i)], i);
  EXPECT_FALSE(overlapped);
}

// What was pushed before the stop still runs, in order, and a join waits for it; what is pushed
// after it is refused and never runs.
TEST(TaskQueue, AStopLosesNothingPushedBeforeIt) {
  std::vector<int> ran;  // written by the queue's one task, read after the join
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  core::TaskGroup group;
  core::TaskQueue q{group};
  EXPECT_TRUE(q.push([released] { released.wait(); }));
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(q.push([&ran, i] { ran.push_back(i); }));
  group.requestStop();
  EXPECT_FALSE(q.push([&ran] { ran.push_back(4); }));
  std::thread joiner([&group] { group.join(); });
  release.set_value();
  joiner.join();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(q.push([&ran] { ran.push_back(5); }));
  EXPECT_EQ(ran.size(), 3u);
}

}  // namespace
