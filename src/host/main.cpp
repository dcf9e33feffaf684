// The process entry of ULVO Desk: the command line, descriptor limit, log, instance lock (or, when another instance
// holds it, the request to show its main window), leftovers, settings, the host record, the reopen
// channel, then the shell.

#include <string>
#include <string_view>

#include "build_settings.h"
#include "deskswap/answer.h"
#include "deskswap/swap.h"
#include "host/arguments.h"
#include "host/bridge_script.h"
#include "host/host.h"
#include "host/policies.h"
#include "host/reopen.h"
#include "host/startup.h"
#include "host/tunnels/tunnel_launch.h"
#include "host/update/install.h"
#include "shell/desk.h"

int main(int argc, char** argv) {
  // The swap's check of this version before it is installed: what a start needs loads, no more.
  if (argc > 1 && std::string_view(argv[1]) == deskswap::checkFlag) return deskCheckStart();
  // Before any thread or child: the answer channel of the swap that started this version, if any.
  deskswap::takeSwapChannel();
  // The shell's event loop and every callback run on this, the process's initial thread.
  // Help, version and a bad option are answered before anything opens a display, a lock or a log.
  const Arguments args = readArguments(argc, argv);
  if (args.command != Command::start) return answerArguments(args);
  const bool minimized = args.minimized;
  // Before anything opens descriptors on a page's behalf, since their budget follows the limit.
  const core::Status limit = raiseDescriptorLimit();

  // The logger and the host live as long as the process: quitting ends it from inside the
  // shell once the queued saves are on disk, without joining the host's tasks (one may wait for
  // a dialog on this very thread, or be inside a download that no stop interrupts).
  // Held by a static, so that it stays reachable until the very end, also on the early return.
  static core::Logger* const log = openLog().release();
  log->info("ULVO Desk", {{"version", build::version}, {"consola", build::consoleURL}});
  if (limit) log->warn("no se puede ampliar el límite de descriptores", {{"err", *limit}});

  auto lock = lockInstance();
  if (!lock) {
    log->info("ULVO Desk ya está abierto", {{"err", lock.error()}});
    // A swap that started this version hears that another instance runs, not that it failed;
    // a lock that could not be taken for any other reason is no answer, and the swap undoes
    // itself, since this version has not shown that it can start.
    if (lock.error().is(ErrInstanceHeld)) deskswap::tellSwap(deskswap::Answer::alreadyOpen);
    // Opening the application again shows its main window, as the system's reopen does on macOS.
    if (core::Status err = askToReopen({minimized, launchStartupID()}))
      log->warn("no se ha podido avisar a ULVO Desk abierto", {{"err", *err}});
    log->close();
    return 0;
  }

  // A swap beside this bundle that was cut short is taken up before anything else (an exec).
  resumeInterruptedSwap(*log);
  // Once the lock is held, so that only one instance ever tidies the data folder.
  removeSSHLeftovers();
  removeConfigLeftovers();
  policies pol = loadPolicies(build::policiesFile, *log);
  theHost = new host(*log, loadConfig(), build::consoleURL, consoleOriginOf(build::consoleURL));
  theHost->usePolicies(std::move(pol));
  // Where the executable lies, read at start: once the package manager has replaced the file,
  // the system names the running one "... (deleted)", and no bundle would be found any more.
  if (auto exe = executablePath(theHost->upd.tools)) theHost->upd.tools.exe = *exe;
  // Before the shell runs, so that a second start already finds it; what it asks is queued for
  // the main loop.
  if (auto reopen = listenForReopen()) serveReopen(theHost->tasks, std::move(*reopen), showMainFor);
  else log->warn("no se puede atender la reapertura", {{"err", reopen.error()}});

  // The shell copies the three texts before it uses them.
  deskRun("ULVO Desk", theHost->consoleOrigin.c_str(), bridgeScript, minimized ? 1 : 0);

  // Only reached if the shell ever returns; quitting normally ends the process inside the shell.
  lock->reset();
  log->close();
  return 0;
}
