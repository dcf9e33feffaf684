// Detached background threads.
#include "core/task.h"

#include <thread>

namespace core {

void startTask(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

}  // namespace core
