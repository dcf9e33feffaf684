// Reopen: ULVO Desk opened again while it runs shows the running instance's main window. Linux
// has no service that routes a second start to the running application, so the second start
// asks it over a socket in the data folder (mode 0700: only this user reaches it), which carries
// one request and nothing else: show the main window. The peer's user is checked as well, and
// whatever is not exactly that request is dropped without a word.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/task.h"
#include "core/unique_fd.h"

// A request to show the main window: minimized from a minimized start (shown without taking the
// focus), with the desktop's startup notification id or activation token of the second start
// (empty when it had none), so that the launcher's busy cursor ends and the window may take the
// focus.
struct ReopenRequest {
  bool minimized = false;
  std::string startupID;
  bool operator==(const ReopenRequest&) const = default;
};

// The longest startup id a request carries; longer ones are not sent.
inline constexpr size_t maxStartupID = 512;

// The request's line: "show", the minimized flag (0 or 1) and the startup id ("-" for none),
// separated by one space, ending in a line feed.
std::string reopenLine(const ReopenRequest& r);
// The request a line holds, or none for anything but exactly such a line.
std::optional<ReopenRequest> parseReopen(std::string_view line);

// The startup id the desktop gave this process: XDG_ACTIVATION_TOKEN (Wayland), else
// DESKTOP_STARTUP_ID (X11); empty when none fits in a request.
std::string launchStartupID();

// Listens on dataDir/ulvo-desk.sock, without blocking. Called with the instance lock held, so a
// socket an ended instance left behind is removed first.
core::Result<core::UniqueFd> listenForReopen();
// The connections served at once, and the time a peer has to send its whole request.
inline constexpr size_t maxReopenPeers = 64;
inline constexpr std::chrono::milliseconds requestBound = std::chrono::seconds(1);

// Serves the channel on tasks of the group until the group stops, each connection on a task of
// its own (at most maxReopenPeers at once; beyond them a connection is closed at once): a request
// from this user is passed to `show` (on that task) and answered "ok" once it has run; anything
// else, and a request not whole within requestBound, is closed unanswered.
void serveReopen(core::TaskGroup& tasks, core::UniqueFd listener, std::function<void(const ReopenRequest&)> show);
// What the application's channel runs: the shell's deskShowMain.
void showMainFor(const ReopenRequest& r);

// The second start: asks the running instance, waits for its answer (a few seconds at most).
core::Status askToReopen(const ReopenRequest& r);
