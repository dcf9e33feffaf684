#include "core/watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/paths.h"
#include "core/task.h"

namespace core {

namespace {

// What happens to an entry of the folder, or to the folder itself, that may change the file.
constexpr uint32_t entryEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE;
constexpr uint32_t folderEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

}  // namespace

Result<FileWatch> FileWatch::open(const std::string& path) {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return fail(errnoError("inotify_init1", errno));
  const std::string folder = dirName(path);
  if (::inotify_add_watch(fd.get(), folder.c_str(), entryEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0)
    return fail(errnoError("inotify_add_watch " + folder, errno));
  return FileWatch(std::move(fd), baseName(path));
}

bool FileWatch::wait(std::chrono::milliseconds timeout, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (waitReadable(fd_.get(), stop, std::max(left, std::chrono::milliseconds(0))) != Woken::ready) return false;
    // Every event queued so far is read, so that the next wait begins with none of them.
    alignas(inotify_event) char buf[4096];
    bool changed = false;
    ssize_t got;
    while ((got = ::read(fd_.get(), buf, sizeof buf)) > 0) {
      for (ssize_t at = 0; at < got;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if ((ev->mask & folderEvents) || (ev->len > 0 && std::strcmp(ev->name, name_.c_str()) == 0)) changed = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    if (changed) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace core
