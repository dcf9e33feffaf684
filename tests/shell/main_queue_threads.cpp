// The main queue alone, on a GLib main loop of its own and without a window: work queued from
// many threads runs on the main thread in each thread's call order, waiting work runs before the
// waiting call returns, and nothing races. Kept free of GTK and WebKit so that it also runs under
// ThreadSanitizer, which cannot see inside those uninstrumented libraries.
#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/task.h"
#include "shell/gtk/main_queue.h"

namespace {

TEST(MainQueueThreads, OrderPerThreadAndWaitingWork) {
  // The test runs on the process's initial thread, the main thread: it runs the loop below while
  // the senders run on threads of their own.
  shell::startMainQueue();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);

  constexpr int threads = 8, items = 2000;
  std::vector<int> next(threads, 0);  // touched only on the main thread
  int outOfOrder = 0, offMain = 0, waited = 0;
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < items; ++i) {
        shell::queue([&, t, i] {
          offMain += !core::onMainThread();
          outOfOrder += next[t] != i;
          next[t] = i + 1;
        });
        if (i % 100 == 0) {
          bool ran = false;
          shell::wait([&] {
            ran = core::onMainThread();
            ++waited;
          });
          EXPECT_TRUE(ran) << "waiting work ran on the main thread before wait returned";
        }
      }
    });
  std::thread last([&] {
    for (auto& s : senders) s.join();
    // Queued behind everything above, so when it has run, all of it has.
    shell::wait([&] { g_main_loop_quit(loop); });
  });
  g_main_loop_run(loop);
  last.join();
  g_main_loop_unref(loop);

  EXPECT_EQ(outOfOrder, 0);
  EXPECT_EQ(offMain, 0);
  EXPECT_EQ(waited, threads * items / 100);
  for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], items) << "thread " << t;
}

}  // namespace
