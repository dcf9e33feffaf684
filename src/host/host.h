// The host: the one controller record of the process, its window registry and every operation
// the shell callbacks reach. Main-thread state takes no lock; background tasks read only the
// atomically published nViewers and ids, and the update state with its own atomics and lock.
// Every task of the host runs on its task group and may hold the host itself (its `this`): the
// host's destructor ends them all before any member goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/task.h"
#include "host/messages.h"
#include "host/policies.h"
#include "host/settings.h"
#include "host/transfers/answers.h"
#include "host/transfers/transfers.h"
#include "host/tunnels/client_launches.h"
#include "host/tunnels/tunnel_launch.h"
#include "host/update/updates.h"

namespace desktunnel {
class Manager;
struct Tunnel;
}  // namespace desktunnel
namespace deskupdate {
struct Release;
}

// The kind of window the host opens: the one main window of the console, or a viewer of a session.
enum class WindowKind { main, viewer };

// Who asked for an update check: the schedule and the checks that follow from it, or the user.
enum class CheckKind { scheduled, manual };

// One window the shell has opened and not yet reported closed.
struct deskWin {
  int32_t id = 0;
  bool viewer = false;
  std::string sid;                           // the session id of a viewer; empty for the main window
  std::shared_ptr<desktunnel::Manager> tun;  // created on the window's first tunnel op
};

struct host {
  // The most viewer windows open at once: far more sessions than a technician follows, far fewer
  // web engine processes than would exhaust the machine.
  static constexpr int32_t maxViewers = 64;

  host(core::Logger& log, config cfg, std::string consoleURL, std::string consoleOrigin);
  // Stops the host's tasks, ends every window's tunnel manager and waits for all of them (saves
  // queued before it included). On the main thread, while no task waits for that thread: a
  // dialog a task shows, or the reopen channel's show, would then wait for ever. The application
  // never runs it (quitting ends the process); tests do.
  ~host();
  host(const host&) = delete;
  host& operator=(const host&) = delete;

  core::Logger& log;
  config cfg;
  policies pol;  // the organization's; set at start by usePolicies, before the shell runs
  std::map<int32_t, deskWin> wins;
  int32_t mainWin = 0;
  std::map<std::string, saving> saves;  // transfers in progress by transfer id
  std::string chunk;                    // the decoded bytes of the chunk being written, for every transfer
  // The folders transfers were begun in, by the path they were opened at, while a transfer holds them.
  std::map<std::string, std::weak_ptr<HeldFolder>> folders;
  SavedFiles saved;  // files saved in this run: the only ones a page may reveal
  // The owner of every background task of the host: update checks, the schedule and its
  // follow-ups, the package watch, the settings-save message, the closes of closed windows'
  // tunnels, the reopen channel and the two queues below.
  core::TaskGroup tasks;
  // Flushes to disk run here, one after another off the main thread: the ends of transfers (in
  // the order the pages sent them, so names are numbered as they always were) and, apart, the
  // settings saves. Tests queue work of their own to wait for them, or to hold them up.
  core::TaskQueue saveEnds{tasks};
  core::TaskQueue configSaves{tasks};
  // Answers to pages from the main thread, each window's in order behind a save-end's flush.
  mutable PageAnswers answers;
  updater upd;
  LaunchTools launchWith;  // the programs tunnel clients run; set before the first launch
  ClientLaunches clients;  // the tunnel clients still running
  std::atomic<int32_t> nViewers{0};
  std::atomic<std::shared_ptr<const std::vector<int32_t>>> ids;  // absent until first published

  const std::string consoleURL;
  const std::string consoleOrigin;

  // Windows (windows.cpp). Main thread only, except eval.
  deskWin* newWindow(WindowKind kind, const std::string& sid, const std::string& url, const std::string& title,
                     int32_t width, int32_t height);
  void showMain();
  void openViewer(const std::string& sid, const std::string& url);
  void updateSessions();
  void windowClosed(int32_t id);
  // The window's page is gone (its web process ended) while the window stays: its tunnels close
  // in the background as at window close, and a later tunnel op starts a new manager.
  void pageGone(int32_t id);
  // Runs a script in the window's page. Any thread; from the main thread behind the window's
  // answers that wait for a save-end (answers).
  void eval(int32_t id, const std::string& script) const;
  // Delivers the object's JSON text to the window's page listeners (bridge.cpp). Any thread, as
  // eval.
  void postTo(int32_t id, const nlohmann::json& obj) const;
  // Delivers a connection's "tcp-data" message of these bytes, its text built straight from them
  // and handed to the shell without a copy (bridge.cpp). Any thread.
  void postData(int32_t id, std::string_view conn, std::string_view bytes) const;
  void onMenu(int32_t code);
  // Ends the application once the saves queued so far are on disk, as they were when they ran on
  // the main thread. Any thread.
  void quit();
  // Waits until the save-ends and settings saves queued so far have run. Any thread but theirs.
  void waitForSaves();

  // Dialogs (dialogs.cpp). Any thread; the caller waits for the answer.
  bool ask(const std::string& title, const std::string& text) const;
  void message(const std::string& title, const std::string& text) const;
  std::string chooseFolder(const std::string& start) const;  // empty when cancelled

  // Settings (settings.cpp). Main thread.
  void showSettings();

  // Policies (policies.cpp). usePolicies once at start, before the shell runs: the policies, and
  // the proxy of the web views and of every request.
  void usePolicies(policies p);
  // The receive folder: the policy's, else the user's setting. Main thread.
  std::string receiveDir() const;

  // Page messages (messages.cpp). Main thread.
  void onMessage(int32_t id, std::string_view text);

  // File reception (transfers.cpp). Main thread. Answers go to the window that sent the op.
  void saveBegin(const std::string& id, const std::string& name, bool recording, int64_t size);
  void saveChunk(int32_t win, const std::string& id, std::string_view data);
  void saveFail(int32_t win, const std::string& id, const core::Error& err);
  void saveEnd(int32_t win, const std::string& id);
  void saveAbort(const std::string& id);
  // The rest of a save-end, on the saveEnds task: flushes the file, moves it into place in the
  // folder that holds it and gives the answer held for it.
  void finishSave(int32_t win, const std::string& id, saving s, uint64_t held);
  // The folder held open for the transfers begun at this path now, shared with the earlier
  // transfers while the path still names the folder they hold. Main thread.
  core::Result<std::shared_ptr<HeldFolder>> holdFolder(const std::string& dir);

  // Tunnels (tunnels.cpp). Main thread. True when the op was a tunnel op and was consumed.
  bool onTunnelMessage(deskWin& w, const pageMsg& m);
  // The window's tunnel manager, created on first use.
  std::shared_ptr<desktunnel::Manager> tunnels(deskWin& w);
  // Ends the tunnel manager of a closed window on a background task, without waiting.
  void closeTunnels(std::shared_ptr<desktunnel::Manager> tun);
  // A page message as the link's own thread reads it: a connection op ("tcp-data", "tcp-ack",
  // "tcp-ready", "tcp-close") of a window with tunnels goes to its manager there and then (true);
  // anything else is left for onMessage on the main thread (false). Any thread; it touches no
  // main-thread state, only the managers below.
  bool onLinkMessage(int32_t id, std::string_view text);
  // The link's thread has given every message of one read: the acknowledgements it held back
  // from them go on now (onLinkMessage gives a run of them back in one step). A thread that ends
  // gives back what it held.
  void onLinkReadEnd();
  // The managers of the windows that have one, for onLinkMessage: set on the main thread as they
  // are made, dropped as they close.
  std::mutex linkTunnelsMu;
  std::map<int32_t, std::shared_ptr<desktunnel::Manager>> linkTunnels;
  // The Launch hook of a window's tunnels, on their request task: starts the tunnel's client
  // unless its last one still runs or too many run, which is logged and returned. `carrying`
  // tells whether the tunnel carries a connection (ClientLaunches::take).
  core::Status launchClient(int32_t win, const desktunnel::Tunnel& t, std::function<bool()> carrying = nullptr);

  // Update checks (updates.cpp).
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

  // Installation (install.cpp). On a check's task, with upd.busy set. Returns nothing once the
  // swap program has started and the application is quitting.
  core::Status install(const deskupdate::Release& rel);
  // Once up: removes the work folders (with the previous bundle of an installation) and the
  // backup of earlier versions beside the bundle; errors are ignored.
  void cleanupLeftovers();
  // The end of an installation or a restart: the viewer pages are told to end their sessions, a
  // pause gives them time, and the swap program, which does the rest once the host has ended,
  // starts in a session of its own with these arguments. The caller then quits.
  core::Status handOver(const std::vector<std::string>& script);
};

// The process-wide host, published before the shell starts; every callback reaches it.
extern host* theHost;
