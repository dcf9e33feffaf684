// The state of the update checks, shared by every check task, and what the installation runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "build_settings.h"
#include "deskupdate/archive.h"
#include "deskupdate/http_client.h"

// The programs and build constants an installation uses, by default those of the build. Tests
// hand in a team of their own and the executable of a bundle in a temporary folder.
struct InstallTools {
  std::string swap;  // the swap program; empty: ulvo-desk-swap beside the running executable
  std::string bundleID = build::bundleID;
  std::string teamID = build::teamID;    // empty: this build never installs an update
  std::string teamKey = build::teamKey;  // the team's public key, base64 of its 32 raw bytes
  // The maker's root public key, base64; set: the team is the one each manifest's certificate
  // names, and manifests are checked against their signature before anything else.
  std::string rootKey = build::rootKey;
  std::string exe;                            // the running executable; empty: as the system reports it
  deskupdate::ProxyFor proxyFor;              // the proxy of each request; none: every request direct
  std::chrono::seconds downloadTimeout{600};  // the whole download of a package
  deskupdate::ExtractLimits unpack;           // what the extracted package may take
};

// Unix time in whole seconds by the wall clock, and a pause that a stop ends early (true when
// the whole time passed): what the updater uses unless a test hands it a clock of its own.
int64_t wallClock();
bool sleepFor(std::chrono::seconds d, std::stop_token stop);

struct updater {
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
};
