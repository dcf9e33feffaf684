// The settings file and dialog: exact bytes, tolerant reading, and every path through the dialog.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "core/paths.h"
#include "host_fixture.h"
#include "shell/desk.h"
#include "support/disks.h"
#include "support/process_state.h"

namespace {

using testsupport::entries;
using testsupport::HomeTest;
using testsupport::HostTest;
using testsupport::readFile;
using testsupport::writeFile;

class ConfigFile : public HomeTest {};

TEST_F(ConfigFile, SavedBytesAndModes) {
  config c;
  c.SaveDir = "/Users/ana/Descargas <&>";
  ASSERT_FALSE(c.save());
  EXPECT_EQ(readFile(configPath()), "{\n  \"saveDir\": \"/Users/ana/Descargas \\u003c\\u0026\\u003e\"\n}");
  EXPECT_EQ(testsupport::modeOf(configPath()), 0600);
  EXPECT_EQ(testsupport::modeOf(core::dataDir()), 0700);
  EXPECT_EQ(loadConfig().SaveDir, c.SaveDir);
  EXPECT_EQ(config{}.serialize(), "{\n  \"saveDir\": \"\"\n}");
  // On the disk when save returns, not only in the system's memory.
  EXPECT_NE(testsupport::onDisk(configPath()), false);
}

// A save that fails keeps the file saved before exactly as it was and leaves nothing beside it:
// on a full file system (where the new text needs more room than the old file gave back), and
// where the file cannot be replaced.
TEST_F(ConfigFile, FailedSaveKeepsThePreviousFile) {
  config before;
  before.SaveDir = "/datos/recibidos";
  config after;
  after.SaveDir = "/datos/" + std::string(5000, 'n');
  {
    testsupport::FullDisk disk(core::dataDir(), 4096);
    if (!disk.mounted()) GTEST_SKIP() << "no small file system of its own for this user";
    ASSERT_FALSE(before.save());
    core::Status e = after.save();
    ASSERT_TRUE(e) << "a text longer than the file system holds was saved";
    EXPECT_TRUE(e->text().starts_with("write " + core::dataDir() + "/.config.json-")) << e->text();
    EXPECT_TRUE(e->text().ends_with(std::strerror(ENOSPC))) << e->text();
    EXPECT_EQ(readFile(configPath()), before.serialize());
    EXPECT_EQ(testsupport::modeOf(configPath()), 0600);
    EXPECT_EQ(entries(core::dataDir()), std::vector<std::string>{"config.json"});
  }
  // A folder in the file's place: the temporary file is written and cannot be moved over it.
  std::filesystem::create_directories(configPath() + "/dentro");
  core::Status e = after.save();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->text().starts_with("rename " + core::dataDir() + "/.config.json-")) << e->text();
  EXPECT_EQ(entries(core::dataDir()), std::vector<std::string>{"config.json"});
  EXPECT_EQ(entries(configPath()), std::vector<std::string>{"dentro"});
}

TEST_F(ConfigFile, Reading) {
  struct Case {
    std::string file, want;
  };
  const Case cases[] = {
      {R"({"saveDir": "/datos"})", "/datos"},
      {R"({"SAVEDIR": "/datos", "otra": [1, {"x": null}]})", "/datos"},
      {R"({"saveDir": "/a", "savedir": "/b"})", "/b"},
      {R"({"saveDir": ""})", ""},
      {R"({"saveDir": 5})", ""},
      {"no es json", ""},
      {R"({"saveDir": "/datos"} x)", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    writeFile(configPath(), c.file);
    EXPECT_EQ(loadConfig().SaveDir, c.want) << "file: " << c.file;
  }
}

TEST_F(ConfigFile, DefaultsToTheDesktop) {
  config c;
  EXPECT_EQ(c.saveDir(), home.path() + "/Desktop");
  EXPECT_EQ(c.saveDirName(), "el escritorio");
  // The desktop the user's folders name, wherever it is.
  writeFile(home.path() + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n");
  EXPECT_EQ(c.saveDir(), home.path() + "/Escritorio");
  EXPECT_EQ(c.saveDirName(), "el escritorio");
  c.SaveDir = "/datos";
  EXPECT_EQ(c.saveDir(), "/datos");
  EXPECT_EQ(c.saveDirName(), "/datos");
}

class SettingsDialog : public HostTest {
 protected:
  std::vector<std::pair<std::string, std::string>> asked, shown;  // shown under mu
  std::vector<std::string> starts;

  void answer(int32_t yes, std::optional<std::string> folder) {
    fake::onAsk([this, yes](const std::string& t, const std::string& x) {
      asked.emplace_back(t, x);
      return yes;
    });
    fake::onChooseFolder([this, folder](const std::string& start) {
      starts.push_back(start);
      return folder;
    });
    fake::onMessage([this](const std::string& t, const std::string& x) {
      std::lock_guard lock(mu);
      shown.emplace_back(t, x);
      cv.notify_all();
    });
  }
  // The messages shown, once at least n were (a failed save's comes from a task of its own).
  std::vector<std::pair<std::string, std::string>> shownOnce(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return shown.size() >= n; });
    return shown;
  }

  std::mutex mu;
  std::condition_variable cv;
};

TEST_F(SettingsDialog, ChoosingAFolderSavesIt) {
  answer(1, "/datos/recibidos");
  goOnMenu(deskMenuSettings);
  settle();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "ULVO Desk · Configuración");
  EXPECT_EQ(asked[0].second, "Los archivos recibidos se guardan en el escritorio.\n\n¿Quieres elegir otra carpeta?");
  EXPECT_EQ(starts, std::vector<std::string>{home.path() + "/Desktop"});
  EXPECT_EQ(h->cfg.SaveDir, "/datos/recibidos");
  EXPECT_EQ(loadConfig().SaveDir, "/datos/recibidos");
  EXPECT_TRUE(shownOnce(0).empty());
  goOnMenu(deskMenuSettings);
  EXPECT_EQ(asked[1].second, "Los archivos recibidos se guardan en /datos/recibidos.\n\n¿Quieres elegir otra carpeta?");
}

// The save waits for the disk off the main thread: the dialog's choice is in effect at once, the
// file follows, and a quit waits for it.
TEST_F(SettingsDialog, TheSaveRunsOffTheMainThreadAndAQuitWaitsForIt) {
  std::promise<void> disk;
  h->transfers.configSaves.push([slow = disk.get_future()]() mutable { slow.wait(); });
  answer(1, "/datos/recibidos");
  goOnMenu(deskMenuSettings);
  EXPECT_EQ(h->cfg.SaveDir, "/datos/recibidos");
  EXPECT_FALSE(testsupport::exists(configPath())) << "written while the disk was held up";
  // The disk is let go once the quit waits for it: the main thread sleeps, and the queue of
  // save-ends, which the quit waits on first, has no task left (no thread runs but those of now
  // and this one).
  const int held = testsupport::threadCount() + 1;
  std::thread slowDisk([&, main = ::gettid()] {
    testsupport::waitUntil(
        [&] { return testsupport::threadCount() <= held && testsupport::processState(main) == 'S'; });
    disk.set_value();
  });
  goOnMenu(deskMenuQuit);
  EXPECT_EQ(loadConfig().SaveDir, "/datos/recibidos") << "the quit came before the save";
  slowDisk.join();
  fake::drain();
  EXPECT_TRUE(fake::quitRequested());
}

TEST_F(SettingsDialog, NoOrCancelChangesNothing) {
  answer(0, "/datos");
  goOnMenu(deskMenuSettings);
  EXPECT_TRUE(starts.empty());
  answer(1, std::nullopt);
  goOnMenu(deskMenuSettings);
  settle();
  EXPECT_EQ(starts.size(), 1u);
  EXPECT_EQ(h->cfg.SaveDir, "");
  EXPECT_FALSE(testsupport::exists(configPath()));
}

TEST_F(SettingsDialog, UnwritableDataFolderKeepsTheChoiceForTheRun) {
  // A file where the data folder's parent should be fails for root too.
  writeFile(core::dirName(core::dataDir()), "x");
  answer(1, "/datos/nuevos");
  goOnMenu(deskMenuSettings);
  const auto shown = shownOnce(1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "ULVO Desk");
  EXPECT_TRUE(shown[0].second.starts_with("No se ha podido guardar la configuración: ")) << shown[0].second;
  EXPECT_GT(shown[0].second.size(), std::string("No se ha podido guardar la configuración: ").size());
  EXPECT_EQ(h->cfg.SaveDir, "/datos/nuevos");
  EXPECT_EQ(h->cfg.saveDir(), "/datos/nuevos");
}

}  // namespace
