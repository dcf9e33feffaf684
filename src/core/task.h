// The one place that starts background tasks: detached threads that the process never joins.
#pragma once

#include <functional>

namespace core {

// Runs fn on a new detached thread. Tasks must not touch main-thread state; they reach the
// screen only through shell operations.
void startTask(std::function<void()> fn);

}  // namespace core
