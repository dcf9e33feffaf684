// The swap of the bundles with its check, journal and rollback, its resumption, the wait for a
// process to end, and the removal of an installation's leftovers.
#include "deskswap/swap.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/unique_fd.h"
#include "core/unique_handle.h"
#include "deskswap/answer.h"
#include "deskswap/journal.h"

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

std::string seconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::ceil<std::chrono::seconds>(d).count()) + " s";
}

// Kills a started version that did not end in time; its web processes share its process group.
void killVersion(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  core::reap(pid);
}

// The exit status of the child once it has ended, or none when it still runs at the deadline.
std::optional<int> waitExit(pid_t child, Clock::time_point deadline) {
  const core::UniqueFd endFd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  for (;;) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    if (Clock::now() >= deadline) return std::nullopt;
    pollfd p{endFd.get(), POLLIN, 0};
    if (endFd) ::poll(&p, 1, millisLeft(deadline));
    else std::this_thread::sleep_for(std::chrono::milliseconds(millisLeft(deadline)));
  }
}

// What the new version answered on its channel, read without waiting; none while it said nothing
// whole.
std::optional<Answer> answered(int fd, std::string& got, bool& closed) {
  char buf[16];
  // Nothing but an answer comes on the channel: anything longer is no answer at all.
  while (!closed && got.size() <= 8) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) closed = true;
    else got.append(buf, static_cast<size_t>(n));
  }
  if (got.size() > 8) closed = true;
  Answer a;
  if (readAnswer(got, a)) return a;
  return std::nullopt;
}

// One run of a swap, or of its resumption: each step that changes something told to `after`.
class SwapRun {
 public:
  SwapRun(Job j, core::Logger& log, const std::function<void(Step)>& after)
      : j_(std::move(j)), log_(log), after_(after) {}

  int install() {
    if (!waitForEnd(j_.host, j_.hostWithin)) {
      // Nothing changes under a running host; its next start removes the work folder.
      log_.warn("actualización: ULVO Desk no se ha cerrado", {{"pid", j_.host}});
      return 1;
    }
    if (auto held = holdWork(j_.work)) work_ = std::move(*held);
    else if (held.error().is(ErrHeld)) return 1;  // another swap of this very folder
    if (reopened()) return 1;
    if (core::Status e = check()) {
      log_.error("actualización: la versión nueva no arranca", {{"err", *e}, {"destino", j_.app}});
      core::removeAll(j_.work);
      startPrevious();
      return 1;
    }
    told(Step::checked);
    core::Exchange x{core::Exchange::Outcome::notExchanged, keep(Stage::exchanging)};
    if (!x.err) x = core::exchangePaths(j_.fresh, j_.app);
    if (!x.exchanged()) {
      log_.error("actualización: no se puede cambiar la aplicación", {{"err", *x.err}, {"destino", j_.app}});
      core::removeAll(j_.work);
      startPrevious();
      return 1;
    }
    notDurable(x);
    // From here on an instance that starts does so from the new bundle.
    instance_.reset();
    told(Step::exchanged);
    return startNew();
  }

  // 0 once a version runs, the new one or, the swap undone, the previous one.
  int resume() {
    const int status = resumeSteps();
    return previousStarted_ ? 0 : status;
  }

 private:
  int resumeSteps() {
    auto held = holdWork(j_.work);
    // A live swap looks after it.
    if (!held) return held.error().is(ErrHeld) ? 0 : 1;
    work_ = std::move(*held);
    auto journal = readJournal(j_.work);
    if (!journal) {
      // Nothing can be taken up: the installed version starts, and the work folder goes once it
      // is up.
      log_.error("actualización: no se puede reanudar el cambio", {{"err", journal.error()}});
      startPrevious();
      return 1;
    }
    j_.fresh = journal->fresh;
    journal_ = *journal;
    if (reopened()) return 1;
    if (!newBundleInstalled(*journal, j_.app)) {
      log_.warn("actualización interrumpida: sigue la versión anterior", {{"destino", j_.app}});
      core::removeAll(j_.work);
      startPrevious();
      return 1;
    }
    if (journal->stage == Stage::exchanging) {
      log_.info("actualización interrumpida: se inicia la versión nueva", {{"destino", j_.app}});
      return startNew();
    }
    return rollBack("la versión nueva no llegó a estar lista");
  }

  void told(Step s) {
    if (after_) after_(s);
  }

  // True when an instance of ULVO Desk runs (it was opened again after the host ended): nothing
  // is moved under it, and its start-up takes up the work folder. Otherwise the swap holds the
  // instance lock until it starts a version.
  bool reopened() {
    if (instance_) return false;
    auto held = holdInstance();
    if (held) instance_ = std::move(*held);
    if (held || !held.error().is(ErrHeld)) return false;
    log_.warn("actualización: ULVO Desk se ha vuelto a abrir", {{"destino", j_.app}});
    return true;
  }

  // Runs the new version's check from the work folder.
  core::Status check() {
    auto pid = core::startDetached({j_.fresh + "/" + j_.inside, checkFlag});
    if (!pid) return pid.error();
    const std::optional<int> status = waitExit(*pid, Clock::now() + j_.checkWithin);
    if (status) return core::exitError(*status);
    killVersion(*pid);
    return core::Error("la comprobación no terminó a los " + seconds(j_.checkWithin));
  }

  // Writes the journal at `stage` before the step it announces.
  core::Status keep(Stage stage) {
    if (stage == Stage::exchanging) {
      struct stat st;
      if (::lstat(j_.fresh.c_str(), &st) != 0) return core::errnoError("lstat " + j_.fresh, errno);
      journal_ = {stage, st.st_dev, st.st_ino, j_.fresh};
    }
    journal_.stage = stage;
    return writeJournal(j_.work, journal_);
  }

  // The same, where a journal that cannot be written only costs the resumption of a cut-short
  // swap: the swap goes on.
  void keepOrWarn(Stage stage) {
    if (core::Status e = keep(stage))
      log_.warn("actualización: no se puede guardar el estado del cambio", {{"err", *e}});
  }

  // An exchange done but perhaps not on disk: the swap goes on, as a later power cut would find
  // either bundle whole.
  void notDurable(const core::Exchange& x) {
    if (x.outcome == core::Exchange::Outcome::notDurable)
      log_.warn("actualización: el cambio puede no haber llegado al disco", {{"err", *x.err}, {"destino", j_.app}});
  }

  int startNew() {
    keepOrWarn(Stage::started);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      return rollBack(core::errnoError("no se puede iniciar la versión nueva: socketpair", errno).text());
    core::UniqueFd mine(ends[0]), theirs(ends[1]);
    // Only the new version's end is handed down; the variable is ours alone again at once.
    (void)::fcntl(theirs.get(), F_SETFD, 0);
    ::setenv(answerVariable, std::to_string(theirs.get()).c_str(), 1);
    instance_.reset();
    auto child = core::startDetached({programOf(j_)});
    ::unsetenv(answerVariable);
    theirs.reset();
    if (!child) return rollBack("no se puede iniciar la versión nueva: " + child.error().text());
    told(Step::started);
    return waitForAnswer(*child, mine.get());
  }

  int succeeded() {
    log_.info("actualización completada", {{"destino", j_.app}});
    return 0;
  }

  int onAnswer(Answer a) {
    if (a == Answer::up) return succeeded();
    // Another instance holds the lock: it was started from the bundle's path, so it is the new
    // version, whose start-up takes the work folder up again as not yet started.
    keepOrWarn(Stage::exchanging);
    log_.info("actualización: ULVO Desk ya estaba abierto", {{"destino", j_.app}});
    return 0;
  }

  int waitForAnswer(pid_t child, int channel) {
    const core::UniqueFd endFd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    const auto deadline = Clock::now() + j_.readyWithin;
    std::string got;
    bool closed = false;
    for (;;) {
      if (auto a = answered(channel, got, closed)) return onAnswer(*a);
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) {
        if (auto a = answered(channel, got, closed)) return onAnswer(*a);
        const core::Status how = core::exitError(status);
        return rollBack("la versión nueva terminó antes de estar lista (" + (how ? how->text() : "exit status 0") +
                        ")");
      }
      if (Clock::now() >= deadline) {
        killVersion(child);
        if (auto a = answered(channel, got, closed); a && *a == Answer::up) {
          // It came up in the very last moment: it is the version to run.
          if (auto again = core::startDetached({programOf(j_)}); !again)
            log_.error("actualización: no se puede iniciar ULVO Desk", {{"err", again.error()}});
          return succeeded();
        }
        return rollBack("la versión nueva no estaba lista a los " + seconds(j_.readyWithin));
      }
      // A closed channel stays readable: from then on only the version's end is waited for.
      pollfd p[2] = {{endFd.get(), POLLIN, 0}, {closed ? -1 : channel, POLLIN, 0}};
      const int wait = endFd ? millisLeft(deadline) : std::min(millisLeft(deadline), 100);
      ::poll(p, 2, wait);
    }
  }

  int rollBack(const std::string& reason) {
    if (reopened()) return 1;
    const core::Exchange x = core::exchangePaths(j_.fresh, j_.app);
    if (!x.exchanged()) {
      // The journal stays: the next start tries again.
      log_.error("actualización: no se puede volver a la versión anterior", {{"err", *x.err}, {"motivo", reason}});
      return 1;
    }
    notDurable(x);
    told(Step::exchangedBack);
    core::removeAll(j_.work);
    told(Step::removed);
    log_.error("actualización revertida", {{"err", reason}, {"destino", j_.app}});
    startPrevious();
    told(Step::startedPrevious);
    return 1;
  }

  void startPrevious() {
    // A journal left beside the version would have it hand over to a swap again at its start,
    // and again: it goes first, or nothing starts.
    const std::string journal = core::joinPath({j_.work, journalName});
    if (::unlink(journal.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
      log_.error("actualización: no se puede iniciar ULVO Desk",
                 {{"err", core::errnoError("unlink " + journal, errno)}});
      return;
    }
    instance_.reset();
    auto pid = core::startDetached({programOf(j_)});
    if (!pid) log_.error("actualización: no se puede iniciar ULVO Desk", {{"err", pid.error()}});
    previousStarted_ = pid.has_value();
  }

  Job j_;
  core::Logger& log_;
  const std::function<void(Step)>& after_;
  Journal journal_;
  core::UniqueFd work_;      // the work folder, held for the whole run
  core::UniqueFd instance_;  // the instance lock, held until a version is started
  bool previousStarted_ = false;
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
  return SwapRun(j, log, after).install();
}

int resume(const std::string& work, const std::string& app, const std::string& inside, core::Logger& log) {
  Job j;
  j.work = work;
  j.app = app;
  j.inside = inside;
  return SwapRun(std::move(j), log, nullptr).resume();
}

void resumeIfInterrupted(const std::string& bundle, const std::string& inside, const std::string& swapProgram,
                         core::Logger& log) {
  // The version a swap started is watched by that swap, or was, and answers it.
  if (startedBySwap()) return;
  const std::optional<std::string> work = interruptedSwap(bundle);
  if (!work) return;
  // The instance lock and the log are closed on exec; the swap takes the lock itself.
  const char* argv[] = {swapProgram.c_str(), "resume", work->c_str(), bundle.c_str(), inside.c_str(), nullptr};
  ::execv(argv[0], const_cast<char* const*>(argv));
  log.error("actualización: no se puede reanudar el cambio", {{"err", core::errnoError("exec " + swapProgram, errno)}});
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
