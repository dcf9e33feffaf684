// The swap of the bundles on real sealed bundles in a temporary folder: the wait for the host, the
// new version's check, the exchange in one step, the new version that comes up, fails its check,
// ends at once or never comes up, a swap cut after each of its steps and taken up by the next
// start, faults of the file system, another instance running, and the restart without an update.
// The swap program runs for real; the cuts run its code in a child process that is killed after
// the step.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"
#include "deskswap/journal.h"
#include "deskswap/swap.h"
#include "deskupdate/bundle.h"
#include "deskupdate/seal.h"
#include "support/process_state.h"
#include "update_support.h"

namespace {

using deskswap::Step;
using testsupport::exists;
using testsupport::readFile;
using updatetest::eventually;
using updatetest::StartMode;

// A process id that belonged to a process that has ended and been reaped.
pid_t endedProcess() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// True while a program this process started waits for the process `host` to end: it holds a
// pidfd of it and sleeps, which it does only in its wait for that pidfd.
bool swapWaitsFor(pid_t host) {
  for (const pid_t child : testsupport::children())
    if (testsupport::holdsPidfdOf(child, host) && testsupport::processState(child) == 'S') return true;
  return false;
}

// True once every program the swaps of a test started has ended (this process adopts them, see
// SetUp), reaping them.
bool everythingEnded() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return testsupport::children().empty();
}

class SwapTest : public testsupport::HomeTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(core::mkdirAll(core::logDir(), 0700));
    ASSERT_FALSE(core::mkdirAll(core::dataDir(), 0700));
    // The versions a swap starts in sessions of their own become this process's children once
    // their swap ends, so that a test sees them end.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    EXPECT_TRUE(eventually(everythingEnded));
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // A new version of the given behaviour waiting in the work folder, beside the downloaded package.
  void newVersion(StartMode mode) {
    updatetest::makeBundle(fresh, "0.12.0", inst.exeName, "nueva", updatetest::teamKey(), build::bundleID, mode);
    testsupport::writeFile(work + "/ULVO-Desk.zip", "paquete");
  }
  deskswap::Job jobFor(pid_t host) const { return {host, fresh, inst.bundle, work, "Contents/MacOS/" + inst.exeName}; }
  std::vector<std::string> programArgs(pid_t host) const {
    return {testsupport::binaryPath("ulvo-desk-swap"), "install", std::to_string(host), fresh, inst.bundle, work,
            "Contents/MacOS/" + inst.exeName};
  }
  std::string logText() const { return exists(core::logFile()) ? readFile(core::logFile()) : ""; }
  // The version of the bundle at the installed path, after proving it whole as its seal lists it.
  std::string installedVersion() const {
    auto seal = deskupdate::VerifySeal(inst.bundle, updatetest::teamKey().PublicKey());
    if (!seal) return "not whole: " + seal.error().text();
    return deskupdate::BundleVersion(inst.bundle).value_or("?");
  }
  std::string relaunched() const {
    return exists(inst.parent + "/relaunched") ? readFile(inst.parent + "/relaunched") : "";
  }
  bool leftovers() const {
    for (const std::string& name : testsupport::entries(inst.parent))
      if (name.starts_with(deskswap::workPrefix) || name.ends_with(deskswap::backupSuffix)) return true;
    return false;
  }

  updatetest::Installation inst{home.path()};
  const std::string work = inst.parent + "/.ulvo-desk-update-7";
  const std::string fresh = work + "/nuevo/ULVO Desk.app";
};

// Runs the swap's code in a child process, killed right after the step `cut` when one is given;
// `at` runs in it after each step. Returns the child's exit status, or -1 when it was killed.
int swapInChild(const deskswap::Job& j, std::optional<Step> cut, const std::function<void(Step)>& at = nullptr) {
  const pid_t child = fork();
  if (child == 0) {
    auto log = core::Logger::openFile(core::logFile());
    _exit(deskswap::install(j, *log, [&](Step s) {
      if (at) at(s);
      if (s == cut) raise(SIGKILL);
    }));
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whatever the new version does and wherever the swap is cut, the installed path holds a whole
// bundle that starts, old or new, and the desktop's next start ends with a version that is up and
// nothing of the installation beside it: a swap cut short is finished or undone then.
TEST_F(SwapTest, UpRolledBackOrCut) {
  const std::string dest = " destino=\"" + inst.bundle + "\"";
  const std::string reverted = "level=ERROR msg=\"actualización revertida\" err=\"la versión nueva ";
  const std::string resumed = "level=INFO msg=\"actualización interrumpida: se inicia la versión nueva\"" + dest;
  struct Case {
    std::string name;
    StartMode mode;
    std::optional<Step> cut;
    int wantExit;
    std::string wantVersion, wantStarted, wantLog;
    // After the next start: the version that is up, and what that start logged.
    std::string wantNext, wantNextLog;
  };
  const Case cases[] = {
      {"comes up",
       StartMode::up,
       {},
       0,
       "0.12.0",
       "nueva\n",
       "level=INFO msg=\"actualización completada\"" + dest,
       "nueva\n",
       ""},
      {"fails its check",
       StartMode::exits,
       {},
       1,
       "0.11.6",
       "vieja\n",
       "level=ERROR msg=\"actualización: la versión nueva no arranca\" err=\"exit status 1\"" + dest,
       "vieja\n",
       ""},
      {"hangs in its check",
       StartMode::hangs,
       {},
       1,
       "0.11.6",
       "vieja\n",
       "level=ERROR msg=\"actualización: la versión nueva no arranca\" err=\"la comprobación no terminó a los 1 s\"" +
           dest,
       "vieja\n",
       ""},
      {"ends at once",
       StartMode::exitsAfterCheck,
       {},
       1,
       "0.11.6",
       "vieja\n",
       reverted + "terminó antes de estar lista (exit status 1)\"" + dest,
       "vieja\n",
       ""},
      {"never comes up",
       StartMode::hangsAfterCheck,
       {},
       1,
       "0.11.6",
       "vieja\n",
       reverted + "no estaba lista a los 1 s\"" + dest,
       "vieja\n",
       ""},
      {"up, cut after the check", StartMode::up, Step::checked, -1, "0.11.6", "", "", "vieja\n", ""},
      {"up, cut after the exchange", StartMode::up, Step::exchanged, -1, "0.12.0", "", "", "nueva\n", resumed},
      // The new version started before the cut comes up by itself.
      {"up, cut after the start", StartMode::up, Step::started, -1, "0.12.0", "nueva\n", "", "nueva\n", ""},
      {"ends, cut after the check", StartMode::exitsAfterCheck, Step::checked, -1, "0.11.6", "", "", "vieja\n", ""},
      {"ends, cut after the exchange", StartMode::exitsAfterCheck, Step::exchanged, -1, "0.12.0", "", "", "vieja\n",
       resumed},
      {"ends, cut after the start", StartMode::exitsAfterCheck, Step::started, -1, "0.12.0", "", "", "vieja\n",
       reverted + "no llegó a estar lista\"" + dest},
      {"ends, cut after the exchange back", StartMode::exitsAfterCheck, Step::exchangedBack, -1, "0.11.6", "", "",
       "vieja\n", "level=WARN msg=\"actualización interrumpida: sigue la versión anterior\"" + dest},
      {"ends, cut after the removal", StartMode::exitsAfterCheck, Step::removed, -1, "0.11.6", "", "", "vieja\n", ""},
  };
  for (const auto& c : cases) {
    inst = updatetest::Installation(home.path());
    std::filesystem::remove_all(work);
    std::filesystem::remove(inst.parent + "/relaunched");
    std::filesystem::remove(core::logFile());
    newVersion(c.mode);
    deskswap::Job j = jobFor(endedProcess());
    j.checkWithin = j.readyWithin = std::chrono::seconds(1);
    EXPECT_EQ(swapInChild(j, c.cut), c.wantExit) << c.name;
    const std::string version = installedVersion();
    EXPECT_EQ(version, c.wantVersion) << c.name;
    if (!c.wantStarted.empty()) {
      EXPECT_TRUE(eventually([&] { return relaunched() == c.wantStarted; })) << c.name << ": " << relaunched();
      EXPECT_TRUE(eventually([&] { return !leftovers(); })) << c.name;
    }
    if (!c.wantLog.empty()) {
      EXPECT_NE(logText().find(c.wantLog), std::string::npos) << c.name << "\n" << logText();
    }
    // Whatever the swap started has ended (it holds the instance lock while it runs).
    ASSERT_TRUE(eventually(everythingEnded)) << c.name;

    // The next start, by the user.
    std::filesystem::remove(inst.parent + "/relaunched");
    core::RunOutput next = core::run({inst.exe});
    EXPECT_FALSE(next.error) << c.name << ": " << next.output;
    EXPECT_TRUE(eventually([&] { return relaunched() == c.wantNext && !leftovers(); }))
        << c.name << ": " << relaunched() << "\n"
        << logText();
    EXPECT_EQ(installedVersion(), c.wantNext == "nueva\n" ? "0.12.0" : "0.11.6") << c.name;
    if (!c.wantNextLog.empty()) {
      EXPECT_NE(logText().find(c.wantNextLog), std::string::npos) << c.name << "\n" << logText();
    }
    ASSERT_TRUE(eventually(everythingEnded)) << c.name;
  }
}

// Faults of the file system, preloaded into the swap program: a new bundle that is not there
// fails its check, an exchange the file system refuses leaves the installed bundle as it was, and
// a flush that fails after the exchange is an exchange all the same (the new version comes up).
TEST_F(SwapTest, FaultsOfTheFileSystem) {
  const std::string dest = " destino=\"" + inst.bundle + "\"";
  struct Case {
    std::string name, fault;
    bool withNew;
    std::string wantExit, wantStarted, wantLog;
  };
  const Case cases[] = {
      {"no new bundle", "", false, "exit status 1", "vieja\n",
       "level=ERROR msg=\"actualización: la versión nueva no arranca\" err=\"fork/exec " + fresh +
           "/Contents/MacOS/ulvo-desk: No such file or directory\"" + dest},
      {"exchange refused", "exchange", true, "exit status 1", "vieja\n",
       "level=ERROR msg=\"actualización: no se puede cambiar la aplicación\" err=\"renameat2 " + fresh + " " +
           inst.bundle + ": Invalid cross-device link\"" + dest},
      {"flush fails after the exchange", "flush-after-exchange", true, "", "nueva\n",
       "level=WARN msg=\"actualización: el cambio puede no haber llegado al disco\" err=\"fsync " + work +
           "/nuevo: Input/output error\"" + dest},
  };
  for (const auto& c : cases) {
    inst = updatetest::Installation(home.path());
    std::filesystem::remove_all(work);
    std::filesystem::remove(inst.parent + "/relaunched");
    std::filesystem::remove(core::logFile());
    if (c.withNew) newVersion(StartMode::up);
    else testsupport::writeFile(work + "/ULVO-Desk.zip", "paquete");
    setenv("LD_PRELOAD", testsupport::binaryPath("libulvo_test_swap_faults.so").c_str(), 1);
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    setenv("ULVO_TEST_FAULT", c.fault.c_str(), 1);
    core::RunOutput out = core::run(programArgs(endedProcess()));
    for (const char* name : {"LD_PRELOAD", "ASAN_OPTIONS", "ULVO_TEST_FAULT"}) unsetenv(name);
    EXPECT_EQ(out.error ? out.error->text() : "", c.wantExit) << c.name << ": " << out.output;
    EXPECT_TRUE(eventually([&] { return relaunched() == c.wantStarted && !leftovers(); }))
        << c.name << ": " << relaunched();
    EXPECT_EQ(installedVersion(), c.wantStarted == "nueva\n" ? "0.12.0" : "0.11.6") << c.name;
    EXPECT_NE(logText().find(c.wantLog), std::string::npos) << c.name << "\n" << logText();
    ASSERT_TRUE(eventually(everythingEnded)) << c.name;
  }
}

// A new version that finds another instance running (opened from the launcher during the
// update) answers so: the swap leaves the new version installed and the work folder to the
// running instance, instead of taking the bundle away from under it; once that one has ended, the
// next start finishes the swap.
TEST_F(SwapTest, ANewVersionThatFindsTheLockHeld) {
  newVersion(StartMode::up);
  deskswap::Job j = jobFor(endedProcess());
  EXPECT_EQ(swapInChild(j, {},
                        [](Step s) {
                          // Opened by the user right after the exchange; held until the swap ends.
                          if (s == Step::exchanged) (void)deskswap::holdInstance()->release();
                        }),
            0);
  EXPECT_EQ(installedVersion(), "0.12.0");
  EXPECT_TRUE(leftovers()) << "the running instance's work folder was taken away";
  EXPECT_FALSE(exists(inst.parent + "/relaunched"));
  EXPECT_NE(
      logText().find("level=INFO msg=\"actualización: ULVO Desk ya estaba abierto\" destino=\"" + inst.bundle + "\""),
      std::string::npos)
      << logText();
  EXPECT_EQ(logText().find("revertida"), std::string::npos) << logText();

  core::RunOutput next = core::run({inst.exe});
  EXPECT_FALSE(next.error) << next.output;
  EXPECT_TRUE(eventually([&] { return relaunched() == "nueva\n" && !leftovers(); })) << logText();
}

// A journal that does not read (a disk that lost part of it), or that names a bundle outside its
// work folder, cannot be taken up: the next start logs it and starts the installed version, which
// removes the work folder once up, instead of handing over to the swap again at every start. A
// work folder that another user could have put there is not even read.
TEST_F(SwapTest, AJournalThatDoesNotReadStartsTheInstalledVersion) {
  const std::string refused =
      "level=ERROR msg=\"actualización: no se puede reanudar el cambio\" err=\"el registro "
      "del cambio " +
      work + "/cambio no se puede leer\"";
  struct Case {
    std::string name, journal;
    mode_t workMode;
    bool logged;
  };
  const Case cases[] = {
      {"cut short", "ulvo-desk-swap 1\nmedio", 0700, true},
      {"a bundle elsewhere", "ulvo-desk-swap 1\nstarted\n1 2\n" + inst.parent + "/otra/ULVO Desk.app\n", 0700, true},
      {"a bundle above its folder", "ulvo-desk-swap 1\nstarted\n1 2\n" + work + "/../otra.app\n", 0700, true},
      {"a folder others may write", "ulvo-desk-swap 1\nstarted\n1 2\n" + fresh + "\n", 0777, false},
  };
  for (const Case& c : cases) {
    newVersion(StartMode::up);
    testsupport::writeFile(work + "/" + deskswap::journalName, c.journal);
    ASSERT_EQ(chmod(work.c_str(), c.workMode), 0);
    const size_t before = logText().size();
    core::RunOutput next = core::run({inst.exe});
    EXPECT_FALSE(next.error) << c.name << ": " << next.output;
    EXPECT_TRUE(eventually([&] { return relaunched() == "vieja\n" && !leftovers(); })) << c.name << "\n" << logText();
    EXPECT_EQ(installedVersion(), "0.11.6") << c.name;
    // A folder that is not taken up leaves no word of a swap at all.
    EXPECT_EQ(logText().find(c.logged ? refused : "actualización", before) != std::string::npos, c.logged)
        << c.name << "\n"
        << logText();
    // The version started has ended before the next row starts another, which would otherwise
    // find the instance lock held.
    EXPECT_TRUE(eventually(everythingEnded)) << c.name;
    std::filesystem::remove(inst.parent + "/relaunched");
  }
}

// A host that never ends: the swap gives up, changing and starting nothing.
TEST_F(SwapTest, GivesUpOnAHostThatStaysAlive) {
  newVersion(StartMode::up);
  auto alive = core::startDetached({"/bin/sleep", "120"});
  ASSERT_TRUE(alive);
  deskswap::Job j = jobFor(*alive);
  j.hostWithin = std::chrono::seconds(1);
  auto log = core::Logger::openFile(core::logFile());
  EXPECT_EQ(deskswap::install(j, *log), 1);
  kill(*alive, SIGKILL);
  core::reap(*alive);
  EXPECT_EQ(installedVersion(), "0.11.6");
  EXPECT_TRUE(exists(fresh));
  EXPECT_FALSE(exists(inst.parent + "/relaunched"));
  EXPECT_NE(
      logText().find("level=WARN msg=\"actualización: ULVO Desk no se ha cerrado\" pid=" + std::to_string(*alive)),
      std::string::npos)
      << logText();
}

// The swap waits for the end of the host instead of replacing the bundle under it; a host that has
// ended but is not yet reaped has ended.
TEST_F(SwapTest, WaitsForTheHostToEnd) {
  newVersion(StartMode::up);
  auto host = core::startDetached({"/bin/sleep", "60"});
  ASSERT_TRUE(host);
  core::RunOutput out;
  std::atomic<bool> ended{false};
  std::thread swap([&] {
    out = core::run(programArgs(*host));
    ended = true;
  });
  // A swap that did not wait would change the bundle, or end, without ever waiting.
  EXPECT_TRUE(eventually([&] { return swapWaitsFor(*host) || ended; }));
  const std::string early = installedVersion();
  kill(*host, SIGKILL);
  swap.join();
  core::reap(*host);
  EXPECT_EQ(early, "0.11.6") << "the bundle was replaced under a running host";
  EXPECT_FALSE(out.error) << out.output;
  EXPECT_EQ(installedVersion(), "0.12.0");
  ASSERT_TRUE(eventually([&] { return relaunched() == "nueva\n"; }));
  EXPECT_FALSE(leftovers());
}

// The restart without an update: once the process has ended, the program is started.
TEST_F(SwapTest, RelaunchStartsTheProgramOnceTheProcessHasEnded) {
  auto host = core::startDetached({"/bin/sleep", "60"});
  ASSERT_TRUE(host);
  core::RunOutput out;
  std::atomic<bool> ended{false};
  std::thread relaunch([&] {
    out = core::run({testsupport::binaryPath("ulvo-desk-swap"), "relaunch", std::to_string(*host), inst.exe});
    ended = true;
  });
  EXPECT_TRUE(eventually([&] { return swapWaitsFor(*host) || ended; }));
  const bool early = exists(inst.parent + "/relaunched");
  kill(*host, SIGKILL);
  relaunch.join();
  core::reap(*host);
  EXPECT_FALSE(early) << "started while the process was alive";
  EXPECT_FALSE(out.error) << out.output;
  EXPECT_TRUE(eventually([&] { return relaunched() == "vieja\n"; }));
}

}  // namespace
