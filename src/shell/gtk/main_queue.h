// The two ways onto the main thread. "wait" runs the work at once when already on the main
// thread, and otherwise puts it on the queue and blocks until the main thread has run it.
// "queue" appends the work to one FIFO queue drained on the GLib main loop and returns at once,
// even on the main thread. Both share the one queue, so work from one thread keeps its order.
#pragma once

#include <functional>

namespace shell {

// Attaches the queue to the default main context. Called once by deskRun, on the main thread
// (core::onMainThread: the process's initial thread), before anything else.
void startMainQueue();

// Queued work may own what it carries (a script handed over by the host): it is moved, never copied.
using Work = std::move_only_function<void()>;
void queue(Work w);
void wait(const std::function<void()>& w);

}  // namespace shell
