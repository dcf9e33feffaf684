// File reception: a transfer in progress, streamed by a page and written to a hidden temporary
// file, and the helpers that move it into place under a name that takes nothing from anyone.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/budget.h"
#include "core/error.h"
#include "core/unique_fd.h"

// A folder held open for the transfers begun in it, so that each ends where its temporary file is
// whatever becomes of the folder's path meanwhile (moved, or replaced by a link). The transfers
// begun while it stands at the same path share it and its one place in the descriptor budget.
struct HeldFolder {
  core::BudgetToken slot;
  core::UniqueFd fd;
  std::string path;  // where it was when it was opened
};

// One transfer in progress. It owns its temporary file: every way out closes the handle and,
// unless the file was moved into place, deletes it (discard). Its end closes the handle and
// leaves the file: a transfer alive at exit keeps its file. Move-only, since it holds the handle.
struct saving {
  core::BudgetToken slot;           // the file's place in the descriptor budget, held while f is open
  std::shared_ptr<HeldFolder> dir;  // the folder that holds the temporary file
  core::UniqueFd f;                 // the temporary file, open for writing; empty once closed
  std::string tmpName;              // its name in the folder
  std::string tmp;                  // its full path when it was created, for messages
  std::string name;                 // the final file name, already safe
  bool recording = false;           // announced with kind "recording"
  int64_t limit = 0;                // most bytes the transfer may write
  int64_t got = 0;                  // bytes written so far

  // Appends the bytes, refusing the whole chunk when it would pass the limit. A short write
  // still counts what reached the file.
  core::Status write(std::string_view bytes);
  // Closes the handle; errors from closing are of no use here and are ignored.
  void close();
  // Closes the handle and deletes the temporary file, in the folder that holds it.
  void discard();
};

// The files saved in this run, the only ones a page may reveal: added by the task that ends
// transfers, asked on the main thread. Any thread.
class SavedFiles {
 public:
  void add(const std::string& path);
  bool contains(const std::string& path) const;
  size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  mutable std::mutex mu_;
  std::set<std::string> paths_;
};

// The announced size when above 0, else 16 GiB.
int64_t saveLimit(int64_t size);

// The name for counter `n` ("informe.pdf" with 2 gives "informe (2).pdf"; 0 gives the name
// itself) in at most `maxBytes` bytes: a name that does not fit loses characters at the end of
// its stem, never a part of a character, and keeps its extension, unless the extension is too
// long to leave a character of the stem, and then it is cut like the rest. Names that fit are
// unchanged.
std::string numberedName(const std::string& name, uint64_t n, size_t maxBytes);

// A candidate final name in a folder, its path and the counter that formed it (0: the name itself).
struct Candidate {
  std::string name;
  std::string path;
  uint64_t n = 0;
};
// The first candidate from counter `from` on ("informe.pdf", "informe (1).pdf", ...) in the folder
// open on `dirfd` (`folder` its path, for the result and errors) whose probe (following symbolic
// links) says nothing exists there; a name held by a looping link is taken. Each candidate is
// shortened to the folder's limit on a name (255 bytes when it cannot be asked). Any other probe
// failure ends the search with that error, since every further candidate would fail the same way.
core::Result<Candidate> uniquePath(int dirfd, const std::string& folder, const std::string& name, uint64_t from = 0);

// Where the folder is now: the path it was opened at while that still names it, else the path the
// system knows it by (a folder moved away since); the old path when neither can be told.
std::string folderPathNow(const HeldFolder& dir);

// The downloaded mark: "0083;" + Unix time in lower-case hex + ";ULVO Desk;".
std::string quarantineValue(std::time_t now);
// Sets the mark on the open file as the user attribute "user.com.apple.quarantine"; 0 or the errno.
int quarantine(int fd);
