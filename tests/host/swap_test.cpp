// The swap of the bundles on real sealed bundles in a temporary folder: the wait for the host, the
// exchange in one step, the new version that comes up, ends at once or never comes up, a swap cut
// after each of its steps, and the restart without an update. The swap program runs for real; the
// cuts run its code in a child process that is killed after the step.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"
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

class SwapTest : public testsupport::HomeTest {
 protected:
  void SetUp() override { ASSERT_FALSE(core::mkdirAll(core::logDir(), 0700)); }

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

// Runs the swap's code in a child process, killed right after the step `cut` when one is given.
// Returns the child's exit status, or -1 when it was killed.
int swapInChild(const deskswap::Job& j, std::optional<Step> cut) {
  const pid_t child = fork();
  if (child == 0) {
    auto log = core::Logger::openFile(core::logFile());
    _exit(deskswap::install(j, *log, [&](Step s) {
      if (s == cut) raise(SIGKILL);
    }));
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whatever the new version does and wherever the swap is cut, the installed path holds a whole
// bundle, old or new, that starts; once it has started, nothing of the installation is left.
TEST_F(SwapTest, UpRolledBackOrCut) {
  const std::string dest = " destino=\"" + inst.bundle + "\"";
  struct Case {
    std::string name;
    StartMode mode;
    std::optional<Step> cut;
    int wantExit;
    std::string wantVersion, wantStarted, wantLog;
  };
  const Case cases[] = {
      {"comes up", StartMode::up, {}, 0, "0.12.0", "nueva\n", "level=INFO msg=\"actualización completada\"" + dest},
      {"ends at once",
       StartMode::exits,
       {},
       1,
       "0.11.6",
       "vieja\n",
       "level=ERROR msg=\"actualización revertida\" err=\"la versión nueva terminó antes de estar lista (exit status "
       "1)\"" +
           dest},
      {"never comes up",
       StartMode::hangs,
       {},
       1,
       "0.11.6",
       "vieja\n",
       "level=ERROR msg=\"actualización revertida\" err=\"la versión nueva no estaba lista a los 1 s\"" + dest},
      {"cut after the exchange", StartMode::up, Step::exchanged, -1, "0.12.0", "", ""},
      // The new version started before the cut comes up by itself.
      {"cut after the start", StartMode::up, Step::started, -1, "0.12.0", "nueva\n", ""},
      {"cut after the exchange back", StartMode::exits, Step::exchangedBack, -1, "0.11.6", "", ""},
      {"cut after the removal", StartMode::exits, Step::removed, -1, "0.11.6", "", ""},
  };
  for (const auto& c : cases) {
    inst = updatetest::Installation(home.path());
    std::filesystem::remove_all(work);
    std::filesystem::remove(inst.parent + "/relaunched");
    std::filesystem::remove(core::logFile());
    newVersion(c.mode);
    deskswap::Job j = jobFor(endedProcess());
    j.readyWithin = std::chrono::seconds(1);
    EXPECT_EQ(swapInChild(j, c.cut), c.wantExit) << c.name;
    const std::string version = installedVersion();
    EXPECT_EQ(version, c.wantVersion) << c.name;
    // A version that never comes up would hold the test at its next start.
    if (version != c.wantVersion) continue;
    if (!c.wantStarted.empty()) {
      EXPECT_TRUE(eventually([&] { return relaunched() == c.wantStarted; })) << c.name << ": " << relaunched();
      EXPECT_TRUE(eventually([&] { return !leftovers(); })) << c.name;
    }
    if (!c.wantLog.empty()) {
      EXPECT_NE(logText().find(c.wantLog), std::string::npos) << c.name << "\n" << logText();
    }

    // The next start, by the user.
    std::filesystem::remove(inst.parent + "/relaunched");
    core::RunOutput next = core::run({inst.exe});
    EXPECT_FALSE(next.error) << c.name << ": " << next.output;
    EXPECT_EQ(relaunched(), c.wantVersion == "0.12.0" ? "nueva\n" : "vieja\n") << c.name;
    EXPECT_FALSE(leftovers()) << c.name;
  }
}

// A new bundle that cannot be moved in leaves the installed one as it was, started again.
TEST_F(SwapTest, TheOldVersionStartsWhenTheExchangeFails) {
  testsupport::writeFile(work + "/ULVO-Desk.zip", "paquete");
  core::RunOutput out = core::run(programArgs(endedProcess()));
  EXPECT_EQ(out.error ? out.error->text() : "", "exit status 1") << out.output;
  ASSERT_TRUE(eventually([&] { return relaunched() == "vieja\n"; })) << "the old version was not started";
  EXPECT_EQ(installedVersion(), "0.11.6");
  EXPECT_FALSE(leftovers());
  EXPECT_NE(logText().find("level=ERROR msg=\"actualización: no se puede cambiar la aplicación\" err=\"renameat2 " +
                           fresh + " " + inst.bundle + ": No such file or directory\""),
            std::string::npos)
      << logText();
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
