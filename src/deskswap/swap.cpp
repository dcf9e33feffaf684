// The swap of the bundles with rollback, the wait for a process to end, and the removal of an
// installation's leftovers.
#include "deskswap/swap.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/unique_fd.h"
#include "core/unique_handle.h"

namespace deskswap {
namespace {

using Clock = std::chrono::steady_clock;

bool gone(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// A process that has ended but is not yet reaped shows the state Z in /proc.
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  auto stat = core::readStart("/proc/" + std::to_string(pid) + "/stat", "stat", 512);
  if (!stat) return true;
  const size_t paren = stat->rfind(')');
  return paren != std::string::npos && stat->size() > paren + 2 && (*stat)[paren + 2] == 'Z';
}

int millisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 100));
}

std::string programOf(const Job& j) { return j.app + "/" + j.inside; }

// One run of a swap: the steps after the exchange, each told to `after`.
class SwapRun {
 public:
  SwapRun(const Job& j, core::Logger& log, const std::function<void(Step)>& after) : j_(j), log_(log), after_(after) {}

  int run() {
    if (!waitForEnd(j_.host, j_.hostWithin)) {
      // Nothing changes under a running host; its next start removes the work folder.
      log_.warn("actualización: ULVO Desk no se ha cerrado", {{"pid", j_.host}});
      return 1;
    }
    if (core::Status e = core::exchangePaths(j_.fresh, j_.app)) {
      log_.error("actualización: no se puede cambiar la aplicación", {{"err", *e}, {"destino", j_.app}});
      core::removeAll(j_.work);
      startPrevious();
      return 1;
    }
    told(Step::exchanged);
    auto child = core::startDetached({programOf(j_)});
    if (!child) return rollBack("no se puede iniciar la versión nueva: " + child.error().text());
    told(Step::started);
    return waitUntilUp(*child);
  }

 private:
  void told(Step s) {
    if (after_) after_(s);
  }

  // The previous bundle waits where the new one was until the new version, once up, takes it away.
  bool up() const { return gone(j_.fresh); }

  int succeeded() {
    log_.info("actualización completada", {{"destino", j_.app}});
    return 0;
  }

  int waitUntilUp(pid_t child) {
    const core::UniqueFd endFd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    const auto deadline = Clock::now() + j_.readyWithin;
    for (;;) {
      if (up()) return succeeded();
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) {
        if (up()) return succeeded();
        const core::Status how = core::exitError(status);
        return rollBack("la versión nueva terminó antes de estar lista (" + (how ? how->text() : "exit status 0") +
                        ")");
      }
      if (Clock::now() >= deadline) {
        // Its web processes share its process group.
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
        core::reap(child);
        if (!up())
          return rollBack("la versión nueva no estaba lista a los " +
                          std::to_string(std::chrono::ceil<std::chrono::seconds>(j_.readyWithin).count()) + " s");
        // It came up in the very last moment: it is the version to run.
        if (auto again = core::startDetached({programOf(j_)}); !again)
          log_.error("actualización: no se puede iniciar ULVO Desk", {{"err", again.error()}});
        return succeeded();
      }
      pollfd p{endFd.get(), POLLIN, 0};
      if (endFd) ::poll(&p, 1, millisLeft(deadline));
      else std::this_thread::sleep_for(std::chrono::milliseconds(millisLeft(deadline)));
    }
  }

  int rollBack(const std::string& reason) {
    if (core::Status e = core::exchangePaths(j_.fresh, j_.app)) {
      log_.error("actualización: no se puede volver a la versión anterior", {{"err", *e}, {"motivo", reason}});
      return 1;
    }
    told(Step::exchangedBack);
    core::removeAll(j_.work);
    told(Step::removed);
    log_.error("actualización revertida", {{"err", reason}, {"destino", j_.app}});
    startPrevious();
    told(Step::startedPrevious);
    return 1;
  }

  void startPrevious() {
    if (auto pid = core::startDetached({programOf(j_)}); !pid)
      log_.error("actualización: no se puede iniciar ULVO Desk", {{"err", pid.error()}});
  }

  const Job& j_;
  core::Logger& log_;
  const std::function<void(Step)>& after_;
};

}  // namespace

bool waitForEnd(pid_t pid, std::chrono::milliseconds bound) {
  // The host that started us is our parent: once we have been handed to another, it has ended.
  const bool parent = ::getppid() == pid;
  const core::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd && errno == ESRCH) return true;
  if (parent && ::getppid() != pid) return true;
  const auto deadline = Clock::now() + bound;
  for (;;) {
    if (!fd && ended(pid)) return true;
    if (Clock::now() >= deadline) return false;
    // Readable once the process has ended; where the kernel has none, the end is looked for often.
    pollfd p{fd.get(), POLLIN, 0};
    if (fd) {
      const int n = ::poll(&p, 1, millisLeft(deadline));
      if (n > 0) return true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(millisLeft(deadline)));
    }
  }
}

void removeLeftovers(const std::string& bundle) {
  if (gone(bundle)) return;
  const std::string parent = core::dirName(bundle);
  std::vector<std::string> leftovers;
  if (const core::UniqueDir d{::opendir(parent.c_str())})
    while (const dirent* e = ::readdir(d.get()))
      if (std::string_view(e->d_name).starts_with(workPrefix)) leftovers.push_back(parent + "/" + e->d_name);
  if (!gone(bundle + backupSuffix)) leftovers.push_back(bundle + backupSuffix);
  if (leftovers.empty()) return;
  auto trash = core::createUniqueFolder(parent, workPrefix, 0700);
  for (size_t i = 0; i < leftovers.size(); ++i) {
    const std::string into = trash ? *trash + "/" + std::to_string(i) : "";
    if (!trash || ::rename(leftovers[i].c_str(), into.c_str()) != 0) core::removeAll(leftovers[i]);
  }
  if (trash) core::removeAll(*trash);
}

int install(const Job& j, core::Logger& log, const std::function<void(Step)>& after) {
  return SwapRun(j, log, after).run();
}

int relaunch(pid_t pid, const std::vector<std::string>& argv, core::Logger& log, std::chrono::milliseconds within) {
  if (!waitForEnd(pid, within)) {
    log.warn("reinicio: ULVO Desk no se ha cerrado", {{"pid", pid}});
    return 1;
  }
  if (auto child = core::startDetached(argv); !child) {
    log.error("reinicio: no se puede iniciar ULVO Desk", {{"err", child.error()}});
    return 1;
  }
  return 0;
}

}  // namespace deskswap
