// posix_spawn-based program execution.
#include "core/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/unique_fd.h"

extern char** environ;

namespace core {
namespace {

std::vector<char*> argvOf(const std::vector<std::string>& argv) {
  std::vector<char*> v;
  for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

Status waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errnoError("wait", errno);
  }
  return exitError(status);
}

struct Reading {
  pid_t pid;
  UniqueFd out;  // the read end of the program's output
};

// Starts the program with no input and its output (and, combined, its errors) into a pipe.
Result<Reading> spawnReading(const std::vector<std::string>& argv, Capture capture) {
  if (argv.empty()) return fail("no hay programa que ejecutar");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(errnoError("pipe", errno));
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), STDOUT_FILENO);
  if (capture == Capture::combined) posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), STDERR_FILENO);
  pid_t pid;
  auto args = argvOf(argv);
  int err = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Only the program holds the write end now, so the read end sees the end of its output.
  writeEnd.reset();
  if (err != 0) return fail(errnoError("fork/exec " + argv[0], err));
  return Reading{pid, std::move(readEnd)};
}

// Appends one read's worth; false at the end of the stream or on an error.
bool readSome(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
  }
}

void readToEnd(int fd, std::string& out) {
  while (readSome(fd, out)) {
  }
}

}  // namespace

Status exitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error(std::string("signal: ") + strsignal(WTERMSIG(status)));
  return Error("el proceso terminó de forma desconocida");
}

RunOutput run(const std::vector<std::string>& argv, Capture capture) {
  RunOutput out;
  auto p = spawnReading(argv, capture);
  if (!p) {
    out.error = p.error();
    return out;
  }
  readToEnd(p->out.get(), out.output);
  p->out.reset();
  out.error = waitFor(p->pid);
  return out;
}

Result<pid_t> startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no hay programa que ejecutar");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid;
  auto args = argvOf(argv);
  int err = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return fail(errnoError("fork/exec " + argv[0], err));
  return pid;
}

void reap(pid_t pid) { (void)waitFor(pid); }

}  // namespace core
