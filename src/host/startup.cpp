// Start-up steps: the descriptor limit, the log, the instance lock and the console origin.
#include "host/startup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/paths.h"
#include "core/url.h"

core::Status raiseDescriptorLimit() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0) return core::errnoError("getrlimit", errno);
  if (l.rlim_cur == l.rlim_max) return std::nullopt;
  l.rlim_cur = l.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &l) != 0) return core::errnoError("setrlimit", errno);
  return std::nullopt;
}

std::unique_ptr<core::Logger> openLog() {
  (void)core::mkdirAll(core::logDir(), 0700);
  const std::string path = core::logFile();
  struct stat st;
  // Shortened here, at start-up (a file of exactly 5 MiB stays), and moved aside by the logger
  // while it runs, once it would pass 5 MiB (core/log.h). The file is emptied in
  // place rather than unlinked, so that a running instance (a second start runs this rule before
  // it finds the lock held) keeps appending to the file the user sees instead of a deleted one.
  // A file that cannot be emptied stays as it is: the log is never a reason not to start.
  if (stat(path.c_str(), &st) == 0 && st.st_size > 5242880 && truncate(path.c_str(), 0) != 0) {
  }
  return core::Logger::openFile(path);
}

core::Result<core::UniqueFd> lockInstance() {
  const std::string dir = core::dataDir();
  if (core::Status e = core::mkdirAll(dir, 0700)) return core::fail(*e);
  const std::string path = core::joinPath({dir, "ulvo-desk.lock"});
  // Close-on-exec: no child may hold the lock after the host has ended.
  core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return core::fail(core::errnoError("open " + path, errno));
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const core::Error err = core::errnoError("flock " + path, errno);
    return core::fail(errno == EWOULDBLOCK ? core::Error(ErrInstanceHeld, err.text()) : err);
  }
  return fd;
}

std::string consoleOriginOf(const std::string& url) {
  const std::optional<core::Url> u = core::readUrl(url);
  return u ? core::originText(*u) : url;
}
