// The swap of the installed bundle for a new one, which the program ulvo-desk-swap does once the
// host has ended, and the clean-up of what installations leave beside the bundle, which the host
// does once it is up. Between the two, the previous bundle waits in the work folder, so that a new
// version that does not come up can be swapped back.
//
// The bundle's path names a whole bundle, old or new, at every moment: the two folders are
// exchanged in one step of the file system, never moved one after the other.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/log.h"

namespace deskswap {

// The work folders of installations, beside the installed bundle: ".ulvo-desk-update-" and digits.
inline constexpr const char* workPrefix = ".ulvo-desk-update-";
// Where the swap script of earlier versions kept the previous bundle: the bundle's path and this.
inline constexpr const char* backupSuffix = ".update-old";

// How long the host may take to end after it started the swap, and the new version to come up.
inline constexpr std::chrono::milliseconds hostEndBound = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds readyBound = std::chrono::seconds(60);

// True once the process has ended (a process that has ended but is not yet reaped counts as
// ended), false while it is still alive after `bound`.
bool waitForEnd(pid_t pid, std::chrono::milliseconds bound);

// Removes the work folders beside the bundle and the backup of earlier versions: the running
// version is up, so the previous bundle may go. Each is first moved into one new work folder in
// one step and then removed from there, so that a swap waiting for this version sees the previous
// bundle either whole or gone, never half removed. Nothing is removed when `bundle` is not there.
// Errors are ignored.
void removeLeftovers(const std::string& bundle);

// The flag that starts a version in its check: it loads everything it needs to start (its shared
// libraries, its web process extension, its toolkit as far as it goes without a display) and
// exits, 0 when all of it loaded.
inline constexpr const char* checkFlag = "--check-start";

// How long the check of the new version may take.
inline constexpr std::chrono::milliseconds checkBound = std::chrono::seconds(30);

// One installation, as the host hands it over.
struct Job {
  pid_t host = 0;      // the host that started the swap; nothing changes before it has ended
  std::string fresh;   // the new bundle, in the work folder; after the exchange, the previous one
  std::string app;     // the installed bundle
  std::string work;    // the work folder
  std::string inside;  // the executable's path inside the bundle ("Contents/MacOS/ulvo-desk")
  std::chrono::milliseconds hostWithin = hostEndBound;
  std::chrono::milliseconds checkWithin = checkBound;
  std::chrono::milliseconds readyWithin = readyBound;
};

// The steps of a swap that change something, in their order; tests stop a swap after each.
enum class Step { checked, exchanged, started, exchangedBack, removed, startedPrevious };

// Waits for the host to end, proves that the new version starts (its check, run from the work
// folder), exchanges the bundles and starts the new version, which answers once it is up (once it
// has removed the leftovers, the previous bundle with them) or that another instance runs. If it
// ends before either, or is not up within the bound (then it is killed), the bundles are
// exchanged back, the work folder with the new version removed and the previous version started.
// The journal in the work folder says how far it went, so that a swap cut short is taken up by
// resume. Everything but the plain success is logged. Returns the program's exit status: 0 when
// the new version is up, or another instance of it runs.
int install(const Job& j, core::Logger& log, const std::function<void(Step)>& after = nullptr);

// Takes up the swap of the work folder beside the installed bundle `app` that was cut short: with
// the previous bundle installed, the work folder goes and the previous version starts; with the new
// one installed and never started, it is started and watched as install does; with the new one
// started and never up, the swap is undone. `inside` is the executable's path in the bundle.
// Returns the program's exit status: 0 once a version was started.
int resume(const std::string& work, const std::string& app, const std::string& inside, core::Logger& log);

// At a start of ULVO Desk from `bundle` (its executable at `inside` in it), once it holds the
// instance lock: when a swap beside it was cut short, the process becomes the swap program
// `swapProgram` taking it up (exec), and does not return; otherwise, or when this process is the
// one a swap started, returns at once. A failed exec is logged and the start goes on.
void resumeIfInterrupted(const std::string& bundle, const std::string& inside, const std::string& swapProgram,
                         core::Logger& log);

// Waits for the process to end, then starts argv[0] with the arguments, detached (a session of
// its own, output discarded). Returns the program's exit status: 0 when it was started.
int relaunch(pid_t pid, const std::vector<std::string>& argv, core::Logger& log,
             std::chrono::milliseconds within = hostEndBound);

}  // namespace deskswap
