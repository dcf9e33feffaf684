// Start-up: the command line, the console origin, the log-size rule and the instance lock, the last
// two with real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "core/paths.h"
#include "core/process.h"
#include "host/arguments.h"
#include "host/startup.h"
#include "support/process_state.h"
#include "support/temp_home.h"

namespace {

using testsupport::HomeTest;
using testsupport::readFile;

TEST(CommandLine, OptionsDecideNonOptionsAreIgnored) {
  struct Case {
    std::vector<const char*> argv;
    Command command;
    bool minimized;
    std::string bad;
  };
  const Case cases[] = {
      {{"ulvo-desk"}, Command::start, false, ""},
      {{"ulvo-desk", "--minimizado"}, Command::start, true, ""},
      // A desktop's file or URL arguments, and a lone "-", are no options.
      {{"ulvo-desk", "x", "--minimizado"}, Command::start, true, ""},
      {{"ulvo-desk", "https://soporte.tarsi.example/", "-"}, Command::start, false, ""},
      {{"ulvo-desk", "--help"}, Command::help, false, ""},
      {{"ulvo-desk", "-h", "--version"}, Command::help, false, ""},
      {{"ulvo-desk", "--minimizado", "--version"}, Command::version, true, ""},
      {{"ulvo-desk", "archivo.txt", "--version"}, Command::version, false, ""},
      {{"ulvo-desk", "--minimizado=1"}, Command::badOption, false, "--minimizado=1"},
      {{"ulvo-desk", "--Minimizado"}, Command::badOption, false, "--Minimizado"},
      {{"ulvo-desk", "-x", "--help"}, Command::badOption, false, "-x"},
      {{"ulvo-desk", "--help=1"}, Command::badOption, false, "--help=1"},
      // Nothing after "--" is an option.
      {{"ulvo-desk", "--", "--help"}, Command::start, false, ""},
  };
  for (const auto& c : cases) {
    const Arguments got = readArguments(static_cast<int>(c.argv.size()), c.argv.data());
    std::string line;
    for (const char* a : c.argv) line += std::string(a) + " ";
    EXPECT_EQ(got.command, c.command) << line;
    EXPECT_EQ(got.minimized, c.minimized) << line;
    EXPECT_EQ(got.bad, c.bad) << line;
  }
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
    if (size == 5242880) EXPECT_EQ(after, 5242880u) << "a file of exactly 5 MiB stays";
    else EXPECT_EQ(after, 0u) << "a file over 5 MiB starts empty";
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

  // With softLimit, the instance starts with that soft limit on open descriptors; with out, its
  // output (the calls the fake shell echoes) goes to that file; arg is its first argument, env
  // one more NAME=VALUE of its environment.
  static Instance start(rlim_t softLimit = 0, const std::string& out = "", const std::string& arg = "",
                        const std::string& env = "") {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    Instance i;
    i.pid = fork();
    if (i.pid == 0) {
      rlimit l{};
      getrlimit(RLIMIT_NOFILE, &l);
      l.rlim_cur = softLimit ? softLimit : l.rlim_cur;
      if (setrlimit(RLIMIT_NOFILE, &l) != 0) _exit(126);
      dup2(fds[0], STDIN_FILENO);
      int output = out.empty() ? open("/dev/null", O_WRONLY) : open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(output, STDOUT_FILENO);
      close(fds[1]);
      if (!env.empty()) putenv(const_cast<char*>(env.c_str()));
      const std::string bin = testsupport::binaryPath("ulvo-desk-fake");
      execl(bin.c_str(), bin.c_str(), arg.empty() ? nullptr : arg.c_str(), static_cast<char*>(nullptr));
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

// True while the process runs: kill(pid, 0) also succeeds on one that has ended and waits to be
// reaped, which /proc shows in the state Z.
bool running(pid_t pid) {
  const char state = testsupport::processState(pid);  // 0 once it is gone
  return state != 0 && state != 'Z' && state != 'X';
}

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

// A second start logs, asks the first instance to show its main window and ends with status 0;
// the first one shows it (the fake shell echoes the call) and runs on.
TEST_F(InstanceLock, SecondStartShowsTheFirstOnesMainWindow) {
  const std::string out = home.path() + "/first.out";
  Instance first = Instance::start(0, out);
  // The first instance serves the channel once its main window is open.
  for (int i = 0; i < 1000 && countOf(readFile(out), "deskNewWindow") == 0; ++i) usleep(10000);
  const struct {
    std::string arg, env, shown;
  } cases[] = {
      {"", "", "deskShowMain\t0\t\n"},
      {"--minimizado", "", "deskShowMain\t1\t\n"},
      {"", "DESKTOP_STARTUP_ID=openbox-7-pc-ulvo-desk-1_TIME99", "deskShowMain\t0\topenbox-7-pc-ulvo-desk-1_TIME99\n"},
      {"", "XDG_ACTIVATION_TOKEN=ficha con espacios", "deskShowMain\t0\t\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    Instance second = Instance::start(0, "", c.arg, c.env);
    EXPECT_EQ(second.finish(), 0) << c.arg << c.env;
    // The second start waits for the answer, given once the call was made.
    const std::string shown = readFile(out);
    EXPECT_EQ(countOf(shown, "deskShowMain"), n) << shown;
    EXPECT_NE(shown.find(c.shown), std::string::npos) << c.arg << c.env << ":\n" << shown;
  }
  const std::string log = waitForLog("msg=\"ULVO Desk ya está abierto\"", n);
  EXPECT_NE(log.find("level=INFO msg=\"ULVO Desk ya está abierto\" err=\"flock "), std::string::npos) << log;
  EXPECT_EQ(countOf(log, "level=INFO msg=\"ULVO Desk\" version=0.11.6 consola="), n + 1) << log;
  EXPECT_EQ(countOf(log, "level=WARN"), 0) << log;
  EXPECT_TRUE(running(first.pid)) << "the first instance runs on";
  EXPECT_EQ(countOf(readFile(out), "deskNewWindow"), 1) << "the main window was opened again";
  EXPECT_EQ(testsupport::modeOf(core::dataDir() + "/ulvo-desk.lock"), 0600);
  EXPECT_EQ(testsupport::modeOf(core::dataDir()), 0700);
  EXPECT_EQ(first.finish(), 0);

  // The first instance ended without removing its socket; the next one listens all the same.
  ASSERT_TRUE(testsupport::exists(core::dataDir() + "/ulvo-desk.sock"));
  const std::string nextOut = home.path() + "/next.out";
  Instance next = Instance::start(0, nextOut);
  for (int i = 0; i < 1000 && countOf(readFile(nextOut), "deskNewWindow") == 0; ++i) usleep(10000);
  EXPECT_EQ(Instance::start().finish(), 0);
  EXPECT_EQ(countOf(readFile(nextOut), "deskShowMain\t0\t\n"), 1) << readFile(nextOut);
  EXPECT_EQ(next.finish(), 0);
}

TEST_F(InstanceLock, AnInstanceThatDoesNotAnswerIsLoggedNotWaitedFor) {
  // The lock is held, but nobody serves the channel.
  auto lock = lockInstance();
  ASSERT_TRUE(lock);
  Instance second = Instance::start();
  EXPECT_EQ(second.finish(), 0);
  const std::string log = waitForLog("no se ha podido avisar a ULVO Desk abierto", 1);
  EXPECT_NE(log.find("level=WARN msg=\"no se ha podido avisar a ULVO Desk abierto\" err=\"connect "), std::string::npos)
      << log;
}

// Only a lock another holder has is another instance: a data folder that cannot be made is not.
TEST_F(InstanceLock, OnlyAHeldLockIsAnotherInstance) {
  auto first = lockInstance();
  ASSERT_TRUE(first) << first.error().text();
  auto second = lockInstance();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(ErrInstanceHeld)) << second.error().text();
  first->reset();
  std::filesystem::remove_all(core::dataDir());
  testsupport::writeFile(core::dataDir(), "no es una carpeta");
  auto blocked = lockInstance();
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().is(ErrInstanceHeld)) << blocked.error().text();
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
  ASSERT_TRUE(running(child)) << "the child still runs";
  auto lock = lockInstance();
  EXPECT_TRUE(lock.has_value()) << lock.error().text();
  kill(child, SIGKILL);
}

class Start : public HomeTest {};

// The soft and hard limits on open files of a running process, as "SOFT HARD".
std::string fileLimits(pid_t pid) {
  const std::string text = readFile("/proc/" + std::to_string(pid) + "/limits");
  size_t at = text.find("Max open files");
  if (at == std::string::npos) return "";
  std::istringstream line(text.substr(at + 14, text.find('\n', at) - at - 14));
  std::string soft, hard;
  line >> soft >> hard;
  return soft + " " + hard;
}

TEST_F(Start, RaisesTheDescriptorLimitAndRemovesLeftovers) {
  rlimit l{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &l), 0);
  if (l.rlim_max <= 64) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  // Scripts of terminals that never ran them and temporary files of interrupted settings saves,
  // beside what is none of them or (for the scripts) still young.
  const std::string tmp = core::dataDir() + "/tmp";
  struct Case {
    std::string folder, name;
    int age;  // seconds since last change
    bool link, gone;
  };
  const Case cases[] = {
      {tmp, "ssh-123.command", 120, false, true},
      {tmp, "ssh-.command", 90, false, true},
      {tmp, "ssh-456.command", 10, false, false},
      {tmp, "ssh-789.command.bak", 120, false, false},
      {tmp, "otro.command", 120, false, false},
      {tmp, "ssh-9.command", 120, true, false},
      {core::dataDir(), ".config.json-4821.tmp", 0, false, true},
      {core::dataDir(), ".config.json-77.tmp", 3600, false, true},
      {core::dataDir(), ".config.json-5.tmp", 0, true, false},
      {core::dataDir(), "config.json", 3600, false, false},
      {core::dataDir(), ".config.json-9.tmp.bak", 3600, false, false},
  };
  testsupport::writeFile(home.path() + "/destino", "x");
  for (const auto& c : cases) {
    const std::string path = c.folder + "/" + c.name;
    if (c.link) {
      ASSERT_FALSE(core::mkdirAll(c.folder, 0700));
      ASSERT_EQ(symlink((home.path() + "/destino").c_str(), path.c_str()), 0);
    } else {
      testsupport::writeFile(path, "#!/bin/sh\n", 0700);
    }
    const timespec when[2] = {{time(nullptr) - c.age, 0}, {time(nullptr) - c.age, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), when, AT_SYMLINK_NOFOLLOW), 0) << c.name;
  }
  Instance i = Instance::start(64);
  waitForLog("msg=\"ULVO Desk\"", 1);
  const std::string hard = l.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(l.rlim_max);
  EXPECT_EQ(fileLimits(i.pid), hard + " " + hard);
  EXPECT_EQ(i.finish(), 0);
  for (const auto& c : cases) {
    struct stat st;
    EXPECT_EQ(lstat((c.folder + "/" + c.name).c_str(), &st) != 0, c.gone) << c.name;
  }
  EXPECT_TRUE(testsupport::exists(home.path() + "/destino"));
}

}  // namespace
