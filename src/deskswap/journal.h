// What a swap keeps on disk so that a swap cut short (a power cut, a logout, a crash) is finished
// or undone by whichever version starts next: the journal in its work folder, written and flushed
// before each step that cannot be taken back, and the locks that tell a live swap from one that
// ended.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "core/error.h"
#include "core/unique_fd.h"

namespace deskswap {

// The journal's name in the work folder.
inline constexpr const char* journalName = "cambio";

// How far a swap had gone.
enum class Stage {
  exchanging,  // the bundles may have been exchanged; the new version was not started yet
  started,     // the new version was started and had not said it was up
};

struct Journal {
  Stage stage = Stage::exchanging;
  // The new bundle's folder, known by its identity wherever the exchange has put it.
  dev_t dev = 0;
  ino_t ino = 0;
  std::string fresh;  // where the new bundle was before the exchange (the previous one after it)
};

// Replaces the journal of the work folder, flushed to disk with its name.
core::Status writeJournal(const std::string& work, const Journal& j);
// The journal of the work folder, or why there is none that reads.
core::Result<Journal> readJournal(const std::string& work);

// True when the bundle at `app` is the one the journal names as new.
bool newBundleInstalled(const Journal& j, const std::string& app);

// The lock is held by another process (a live swap, a running instance).
inline constexpr core::ErrorKind ErrHeld{"held"};

// Holds the work folder for the life of the descriptor (an exclusive flock on the folder): a
// swap holds its own for its whole run, so that a version starting meanwhile leaves it alone.
// Refused at once, with ErrHeld, while another process holds it.
core::Result<core::UniqueFd> holdWork(const std::string& work);
// The instance lock of ULVO Desk (dataDir/ulvo-desk.lock), taken as the host takes it: held by
// the swap while it exchanges, so that no instance starts from a bundle that is being moved;
// ErrHeld while an instance runs.
core::Result<core::UniqueFd> holdInstance();

// The work folder beside `bundle` of a swap that was cut short: one with a journal that no live
// swap holds. None when there is none.
std::optional<std::string> interruptedSwap(const std::string& bundle);

}  // namespace deskswap
