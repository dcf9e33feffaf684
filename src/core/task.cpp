// Detached background threads.
#include "core/task.h"

#include <thread>

namespace core {

namespace {
// Static initialisation runs on the process's initial thread, before main.
const std::thread::id mainThread = std::this_thread::get_id();
}  // namespace

void startTask(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

bool onMainThread() { return std::this_thread::get_id() == mainThread; }

}  // namespace core
