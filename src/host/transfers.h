// File reception: a transfer in progress, streamed by a page and written to a hidden temporary
// file, and the helpers that move it into place under a name that takes nothing from anyone.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "core/budget.h"
#include "core/error.h"
#include "core/unique_fd.h"

// One transfer in progress. It owns its temporary file: every way out closes the handle and,
// unless the file was moved into place, deletes it (discard). Its end closes the handle and
// leaves the file: a transfer alive at exit keeps its file. Move-only, since it holds the handle.
struct saving {
  core::budgetToken slot;  // the file's place in the descriptor budget, held while f is open
  core::UniqueFd f;        // the temporary file, open for writing; empty once closed
  std::string tmp;         // its full path
  std::string name;        // the final file name, already safe
  bool recording = false;  // announced with kind "recording"
  int64_t limit = 0;       // most bytes the transfer may write
  int64_t got = 0;         // bytes written so far

  // Appends the bytes, refusing the whole chunk when it would pass the limit. A short write
  // still counts what reached the file.
  core::Status write(std::string_view bytes);
  // Closes the handle; errors from closing are of no use here and are ignored.
  void close();
  // Closes the handle and deletes the temporary file.
  void discard();
};

// The announced size when above 0, else 16 GiB.
int64_t saveLimit(int64_t size);

// The name for counter `n` ("informe.pdf" with 2 gives "informe (2).pdf"; 0 gives the name
// itself) in at most `maxBytes` bytes: a name that does not fit loses characters at the end of
// its stem, never a part of a character, and keeps its extension, unless the extension is too
// long to leave a character of the stem, and then it is cut like the rest. Names that fit are
// unchanged.
std::string numberedName(const std::string& name, uint64_t n, size_t maxBytes);

// A candidate final path and the counter that formed it (0: the name itself).
struct candidate {
  std::string path;
  uint64_t n = 0;
};
// The first candidate from counter `from` on ("informe.pdf", "informe (1).pdf", ...) whose probe
// (following symbolic links) says nothing exists there; a name held by a looping link is taken.
// Each candidate is shortened to the folder's limit on a name (255 bytes when it cannot be asked).
// Any other probe failure ends the search with that error, since every further candidate would
// fail the same way (a name too long, a folder that cannot be searched).
core::Result<candidate> uniquePath(const std::string& folder, const std::string& name, uint64_t from = 0);

// The downloaded mark: "0083;" + Unix time in lower-case hex + ";ULVO Desk;".
std::string quarantineValue(std::time_t now);
// Sets the mark as the user attribute "user.com.apple.quarantine" (following symbolic links).
core::Status quarantine(const std::string& path);
