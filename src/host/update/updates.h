// The update service: the state of the update checks, shared by every check task, the checks and
// their questions, the installation, the packaged install and the hand-over to the swap program.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/task.h"
#include "deskupdate/http_client.h"
#include "host/policies.h"
#include "host/update/install.h"

namespace deskupdate {
struct Release;
}

// Who asked for an update check: the schedule and the checks that follow from it, or the user.
enum class CheckKind { scheduled, manual };

// Unix time in whole seconds by the wall clock, and a pause that a stop ends early (true when
// the whole time passed): what the updater uses unless a test hands it a clock of its own.
int64_t wallClock();
bool sleepFor(std::chrono::seconds d, std::stop_token stop);

// What the update service reaches of the host around it. The references outlive the service, whose
// tasks run on `tasks`.
struct UpdateFace {
  core::Logger& log;
  core::TaskGroup& tasks;
  const policies& pol;        // the organization's: whether and how the application updates
  const std::string& origin;  // the console origin, which publishes the releases
  // The viewer windows as the host publishes them: their number and their ids (absent until
  // first published).
  const std::atomic<int32_t>& nViewers;
  const std::atomic<std::shared_ptr<const std::vector<int32_t>>>& viewerIds;
  std::function<void(int32_t win, const std::string& script)> eval;  // runs a script in a page
  std::function<void()> quit;  // ends the application once the queued saves are on disk
};

// The update service, which the host owns as `upd`. Its state is open to start-up and the tests,
// which set the clock, the pauses and the tools before any task starts.
struct updater {
  explicit updater(UpdateFace face) : face_(std::move(face)) {}
  updater(const updater&) = delete;
  updater& operator=(const updater&) = delete;

  std::atomic<bool> busy{false};       // an installation is under way
  std::atomic<bool> asking{false};     // the update question is on screen
  std::atomic<bool> pageCheck{false};  // a check a page asked for is under way
  std::atomic<bool> followUp{false};   // a check is waiting to ask a publishing server again
  std::atomic<int64_t> last{0};        // Unix time at which the latest check began; 0: none yet
  std::mutex mu;                       // guards skipped and told
  std::string skipped;                 // the version the user declined; empty: none
  std::string told;                    // the version the package-manager notice was shown for
  std::mutex serialMu;                 // one update of the accepted certificate serial at a time

  // Set before any task starts and only read afterwards.
  std::function<int64_t()> now = wallClock;
  std::function<bool(std::chrono::seconds, std::stop_token)> sleep = sleepFor;
  InstallTools tools;
  // The one client of every check: 20 s for the whole exchange.
  deskupdate::Client checks{std::chrono::seconds(20)};
  // How long the bundle's Info.plist must stay unchanged before a new version of the package
  // counts as in place, and how often the watch looks again when inotify tells nothing.
  std::chrono::milliseconds packageQuiet{3000};
  std::chrono::milliseconds packagePoll{60000};

  // Every request of the checks and the installations asks this for its proxy. Before any task.
  void useProxy(deskupdate::ProxyFor proxyFor);
  void setSkipped(const std::string& version);
  bool skippedIs(const std::string& version);
  // Records the version as told; false when it was told already.
  bool tellOnce(const std::string& version);

  // Update checks (updates.cpp). Every check runs on a task of the face's group, which the host
  // ends before the service goes.
  void checkOnShow();        // main thread; returns at once
  void startUpdateChecks();  // once, when the application is ready; returns at once
  void startManualCheck();   // the check the user asked for, on a task of its own
  // The check a page asked for ("check-update"): as the user's, but one at a time; a page that
  // asks while its last check (or the message it shows) is still under way asks for nothing.
  void startPageCheck();
  // One check, dialogs included; always on a task of its own, never on the main thread.
  void checkUpdate(CheckKind kind);
  // The published release; with a root key, only once its manifest's signature proves it, and the
  // serial of its certificate is remembered.
  core::Result<deskupdate::Release> fetchRelease();
  // Asks about the release and installs it on yes.
  void askUpdate(const deskupdate::Release& rel);
  // The update question with this text, "Sí" or "No"; nothing (nullopt) while an installation
  // is under way or another question is on screen, even for a manual check.
  std::optional<bool> askAlone(const std::string& text);
  // With updates the organization installs: tells of the new release, once per version unless
  // the user asked, and downloads nothing.
  void tellManaged(const deskupdate::Release& rel, CheckKind kind);

  // A bundle the system's package installed (packaged.cpp). Instead of the question: tells the
  // user, once per version unless asked for, that the release comes through the package manager.
  void tellPackaged(const deskupdate::Release& rel, const std::string& bundle, CheckKind kind);
  // Watches the bundle's Info.plist on a task of its own until the host ends, and offers a
  // restart once the package manager has put another version in place. Returns at once.
  void watchPackageUpgrades(const std::string& bundle);
  // Asks whether to restart into the version now installed, and restarts on yes. False when
  // nothing was asked because another question is on screen or the host is already quitting.
  bool offerRestart(const std::string& version);

  // Installation (installation.cpp). On a check's task, with busy set. Returns nothing once the swap
  // program has started and the application is quitting.
  core::Status install(const deskupdate::Release& rel);
  // Once up: removes the work folders (with the previous bundle of an installation) and the
  // backup of earlier versions beside the bundle; errors are ignored.
  void cleanupLeftovers();
  // The end of an installation or a restart: the viewer pages are told to end their sessions, a
  // pause gives them time, and the swap program, which does the rest once the host has ended,
  // starts in a session of its own with these arguments. The caller then quits.
  core::Status handOver(const std::vector<std::string>& script);

 private:
  UpdateFace face_;
};
