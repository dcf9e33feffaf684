// Start-up: the start flag, the console origin, the log-size rule and the instance lock, the last
// two with real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/paths.h"
#include "core/process.h"
#include "host/startup.h"
#include "support/temp_home.h"

namespace {

using testsupport::HomeTest;
using testsupport::readFile;

TEST(StartFlag, OnlyExactFirstArgument) {
  struct Case {
    std::vector<const char*> argv;
    bool want;
  };
  const Case cases[] = {
      {{"ulvo-desk"}, false},
      {{"ulvo-desk", "--minimizado"}, true},
      {{"ulvo-desk", "--minimizado", "x"}, true},
      {{"ulvo-desk", "x", "--minimizado"}, false},
      {{"ulvo-desk", "--minimizado=1"}, false},
      {{"ulvo-desk", "--Minimizado"}, false},
      {{"ulvo-desk", " --minimizado"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(minimizedStart(static_cast<int>(c.argv.size()), c.argv.data()), c.want)
        << "argv[1]=" << (c.argv.size() > 1 ? c.argv[1] : "(none)");
}

TEST(ConsoleOrigin, SchemeHostAndPort) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"https://soporte.tarsi.example/tecnico", "https://soporte.tarsi.example"},
      {"HTTPS://Soporte.Tarsi.example/tecnico", "https://Soporte.Tarsi.example"},
      {"http://127.0.0.1:8470/tecnico", "http://127.0.0.1:8470"},
      {"https://ana:secreto@soporte.tarsi.example/tecnico", "https://soporte.tarsi.example"},
      {"https://soporte.tarsi.example?x=1", "https://soporte.tarsi.example"},
      {"no es una url", "no es una url"},
      {"https://mal host/tecnico", "https://mal host/tecnico"},
  };
  for (const auto& c : cases) EXPECT_EQ(consoleOriginOf(c.url), c.want) << "url: " << c.url;
}

class LogSize : public HomeTest {};

TEST_F(LogSize, OverFiveMiBIsEmptiedAtStart) {
  for (off_t size : {off_t{5242880}, off_t{5242881}}) {
    ASSERT_FALSE(core::mkdirAll(core::logDir(), 0700));
    testsupport::writeFile(core::logFile(), "", 0600);
    ASSERT_EQ(truncate(core::logFile().c_str(), size), 0);
    auto log = openLog();
    const auto after = std::filesystem::file_size(core::logFile());
    log->close();
    if (size == 5242880)
      EXPECT_EQ(after, 5242880u) << "a file of exactly 5 MiB stays";
    else
      EXPECT_EQ(after, 0u) << "a file over 5 MiB starts empty";
  }
}

TEST_F(LogSize, LogFolderThatIsAFileMeansNoLog) {
  testsupport::writeFile(core::logDir(), "not a folder");
  auto log = openLog();
  log->info("nada");
  log->close();
  EXPECT_EQ(readFile(core::logDir()), "not a folder");
}

// The host binary on the fake shell, started with the test's HOME; its standard input stays
// open so that the first instance keeps running until the pipe is closed.
struct Instance {
  pid_t pid = -1;
  int in = -1;

  static Instance start() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    Instance i;
    i.pid = fork();
    if (i.pid == 0) {
      dup2(fds[0], STDIN_FILENO);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      close(fds[1]);
      const std::string bin = testsupport::binaryPath("ulvo-desk-fake");
      execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[0]);
    i.in = fds[1];
    return i;
  }
  // Closes standard input (the fake shell then ends) and returns the exit status.
  int finish() {
    if (in >= 0) close(in);
    in = -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The log once it holds `count` records with the text (failure guard: ten seconds).
std::string waitForLog(const std::string& needle, int count) {
  for (int i = 0; i < 1000; ++i) {
    std::string text = readFile(core::logFile());
    if (countOf(text, needle) >= count) return text;
    usleep(10000);
  }
  return readFile(core::logFile());
}

class InstanceLock : public HomeTest {};

TEST_F(InstanceLock, SecondStartLogsAndExitsZero) {
  Instance first = Instance::start();
  waitForLog("msg=\"ULVO Desk\"", 1);
  // The first instance holds the lock once its lock file exists and the second one is refused.
  for (int i = 0; i < 500 && !testsupport::exists(core::dataDir() + "/ulvo-desk.lock"); ++i) usleep(10000);
  Instance second = Instance::start();
  EXPECT_EQ(second.finish(), 0);
  const std::string log = waitForLog("msg=\"ULVO Desk ya está abierto\"", 1);
  EXPECT_NE(log.find("level=INFO msg=\"ULVO Desk ya está abierto\" err=\"flock "), std::string::npos) << log;
  EXPECT_EQ(countOf(log, "level=INFO msg=\"ULVO Desk\" version=0.11.6 consola="), 2) << log;
  EXPECT_EQ(kill(first.pid, 0), 0) << "the first instance is untouched";
  EXPECT_EQ(testsupport::modeOf(core::dataDir() + "/ulvo-desk.lock"), 0600);
  EXPECT_EQ(testsupport::modeOf(core::dataDir()), 0700);
  EXPECT_EQ(first.finish(), 0);
}

TEST_F(InstanceLock, ChildOutlivingTheHostDoesNotHoldTheLock) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t parent = fork();
  if (parent == 0) {
    // The "host": takes the lock and the log, starts a long-lived child and ends.
    auto log = openLog();
    auto lock = lockInstance();
    auto child = core::startDetached({"/bin/sleep", "30"});
    pid_t pid = child ? *child : -1;
    (void)!write(fds[1], &pid, sizeof pid);
    log->close();
    _exit(lock ? 0 : 1);
  }
  close(fds[1]);
  pid_t child = -1;
  ASSERT_EQ(read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(fds[0]);
  int status = 0;
  waitpid(parent, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(kill(child, 0), 0) << "the child still runs";
  auto lock = lockInstance();
  EXPECT_TRUE(lock.has_value()) << lock.error().text();
  if (lock) close(*lock);
  kill(child, SIGKILL);
}

}  // namespace
