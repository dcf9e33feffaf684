// The pieces of start-up: the descriptor limit, the log, the instance lock and the
// console origin.
#pragma once

#include <string>

#include "core/error.h"
#include "core/log.h"
#include "core/unique_fd.h"

// Raises the soft limit on open descriptors to the hard one: the web engine, the tunnels and the
// transfers all need descriptors, and pages get only a budget well inside the limit.
core::Status raiseDescriptorLimit();

// Creates the log folder, removes a log file over 5,242,880 bytes and opens the log. Never fails:
// without a log file the logger discards everything.
std::unique_ptr<core::Logger> openLog();

// The instance lock is held by another process: another instance runs. Any other failure to take
// the lock (a data folder that cannot be made, a file that cannot be opened) is of no kind.
inline constexpr core::ErrorKind ErrInstanceHeld{"instancia abierta"};

// Takes the exclusive, non-blocking flock on dataDir/ulvo-desk.lock and returns its open file,
// which the caller keeps for the life of the process.
core::Result<core::UniqueFd> lockInstance();

// The origin text of a URL (core::originText: the scheme in lower case, "://" and the host with
// any port, no user information); the whole text when it does not read as a URL, which then is
// the origin of no page.
std::string consoleOriginOf(const std::string& url);
