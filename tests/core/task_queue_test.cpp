// The task queue: functions run in the order pushed, never two at once, and a queue that ran dry
// starts again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/task.h"

namespace {

using namespace std::chrono_literals;

TEST(TaskQueue, InOrderOneAtATime) {
  core::taskQueue q;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> ran;
  std::atomic<int> running{0};
  bool overlapped = false;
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
  // Dry now: the next push starts a task again.
  std::this_thread::sleep_for(20ms);
  q.push(job(n));
  ASSERT_TRUE(waitFor(n + 1));
  std::lock_guard lock(mu);
  for (int i = 0; i <= n; ++i) ASSERT_EQ(ran[static_cast<size_t>(i)], i);
  EXPECT_FALSE(overlapped);
}

}  // namespace
