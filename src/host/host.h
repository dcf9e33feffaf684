// The host: the one controller record of the process, its window registry, the services it owns
// (updates, tunnels, transfers) and the operations the shell callbacks reach. Main-thread state
// takes no lock; background tasks read only the atomically published nViewers and ids, and the
// services' state behind their own atomics and locks. Every task of the host and its services runs
// on its task group and may hold the host or a service: the host's destructor ends them all before
// any member goes. The services reach the host only through the faces it hands them; none of them
// includes this file.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/task.h"
#include "host/desk_win.h"
#include "host/policies.h"
#include "host/settings.h"
#include "host/transfers/answers.h"
#include "host/transfers/transfers.h"
#include "host/tunnels/tunnels.h"
#include "host/update/updates.h"

// The kind of window the host opens: the one main window of the console, or a viewer of a session.
enum class WindowKind { main, viewer };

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
  std::atomic<int32_t> nViewers{0};
  std::atomic<std::shared_ptr<const std::vector<int32_t>>> ids;  // absent until first published

  const std::string consoleURL;
  const std::string consoleOrigin;

  // The owner of every background task of the host and its services: update checks, the schedule
  // and its follow-ups, the package watch, the settings-save message, the closes of closed
  // windows' tunnels, the reopen channel and the transfers' flush queues.
  core::TaskGroup tasks;
  // Answers to pages from the main thread, each window's in order behind a save-end's flush.
  mutable PageAnswers answers;
  Transfers transfers;  // file reception and the flush queues (saveEnds, configSaves)
  Tunnels tunnels;      // tunnel ops, the link's managers and the clients tunnels launch
  updater upd;          // update checks, installation, the packaged install and the hand-over

  // Windows and the menu (windows.cpp). Main thread only.
  deskWin* newWindow(WindowKind kind, const std::string& sid, const std::string& url, const std::string& title,
                     int32_t width, int32_t height);
  void showMain();
  void openViewer(const std::string& sid, const std::string& url);
  void updateSessions();
  void windowClosed(int32_t id);
  // The window's page is gone (its web process ended) while the window stays: its tunnels close
  // in the background as at window close, and a later tunnel op starts a new manager.
  void pageGone(int32_t id);
  void onMenu(int32_t code);

  // The sends to a window's page (page_sends.cpp), their texts written by bridge.h. Any thread.
  // Runs a script in the window's page; from the main thread behind the window's answers that
  // wait for a save-end (answers).
  void eval(int32_t id, const std::string& script) const;
  // Delivers the object's JSON text to the window's page listeners, as eval.
  void postTo(int32_t id, const nlohmann::json& obj) const;
  // Delivers a connection's "tcp-data" message of these bytes, its text built straight from them
  // and handed to the shell without a copy.
  void postData(int32_t id, std::string_view conn, std::string_view bytes) const;

  // The record itself (host.cpp). usePolicies once at start, before the shell runs: the policies,
  // and the proxy of the web views and of every request.
  void usePolicies(policies p);
  // The receive folder: the policy's, else the user's setting. Main thread.
  std::string receiveDir() const;
  // Ends the application once the saves queued so far are on disk, as they were when they ran on
  // the main thread. Any thread.
  void quit();

  // Settings (settings_panel.cpp). Main thread.
  void showSettings();

  // Page messages (ops.cpp). Main thread.
  void onMessage(int32_t id, std::string_view text);
};

// The process-wide host, published before the shell starts; every callback reaches it.
extern host* theHost;
