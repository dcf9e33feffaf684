// The one place that starts background tasks: detached threads that the process never joins,
// and the test for the process's main thread that main-thread-only operations assert.
#pragma once

#include <functional>

namespace core {

// Runs fn on a new detached thread. Tasks must not touch main-thread state; they reach the
// screen only through shell operations.
void startTask(std::function<void()> fn);

// True on the process's initial thread, where the shell's event loop and every callback run.
bool onMainThread();

}  // namespace core
