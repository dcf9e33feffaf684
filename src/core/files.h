// Small file helpers the modules share: whole and bounded reads, whole writes, exclusively created
// files and folders, and files that take their final name only once they are whole and on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/unique_fd.h"

namespace core {

// Writes all of `bytes`, going on after short writes and interruptions. Returns 0, or the errno
// of the write that failed; `written`, when given, grows by what reached the file either way.
int writeAll(int fd, std::string_view bytes, int64_t* written = nullptr);

// The whole content of the file, read through a close-on-exec descriptor, or the error that
// stopped the open or the read.
Result<std::string> readFile(const std::string& path);
// At most the first `max` bytes of the file, opened close-on-exec with `flags` added (O_NOFOLLOW,
// say); errors name the file `name` instead of its path ("open Contents/Info.plist: ...").
Result<std::string> readStart(const std::string& path, const std::string& name, size_t max, int flags = 0);
// At most the first `max` bytes from the descriptor, read from where it stands; errors name `name`
// ("read NAME: ...", or "read: ..." without one).
Result<std::string> readStartOf(int fd, const std::string& name, size_t max);

// A file just created, open for writing.
struct CreatedFile {
  UniqueFd fd;
  std::string path;
  std::string name;  // its name in its folder
};

// A new file dir/PREFIX + random digits + SUFFIX, created exclusively (never an existing file,
// never through a link) with mode 0600 and close-on-exec, open for writing.
Result<CreatedFile> createUnique(const std::string& dir, const std::string& prefix, const std::string& suffix);
// The same in the folder open on `dirfd`, whatever its path is now (AT_FDCWD: the folder `dir`
// by its path); `dir` is its path for the result and for errors.
Result<CreatedFile> createUniqueIn(int dirfd, const std::string& dir, const std::string& prefix,
                                   const std::string& suffix);
// The folder at `path` open for the *at calls and for its flush (read-only, close-on-exec), or
// "open PATH: ...".
Result<UniqueFd> openFolder(const std::string& path);

// A new folder dir/PREFIX + random digits, created with `mode` (never an existing one). Returns
// its path.
Result<std::string> createUniqueFolder(const std::string& dir, const std::string& prefix, unsigned mode);

enum class Flush { no, toDisk };

// Writes all of `bytes` to the file at `path` open on `fd` and closes it; with Flush::toDisk the
// data reaches the disk before the close. The descriptor is closed whatever happens, and the
// first failure wins: "write PATH: ...", "fsync PATH: ..." or "close PATH: ...".
Status writeFile(UniqueFd fd, const std::string& path, std::string_view bytes, Flush flush = Flush::no);

// Makes a file written under the temporary name `tmpName` (open on `fd`) in the folder open on
// `dirfd` (`dir` its path, for errors) durable and moves it into place: its data is flushed to
// disk and it is closed, the descriptor whatever happens and the first error winning; `place` then
// moves it to its final name in the same folder, and the folder is flushed so that the new name
// outlives a power cut too. When the flush, the close or `place` fails, the temporary file is
// deleted and nothing takes its place. A folder that cannot be flushed is returned as the error,
// with the file already under its final name.
Status commitFile(UniqueFd fd, int dirfd, const std::string& dir, const std::string& tmpName,
                  const std::function<Status()>& place);

// Replaces the file at `path` with one holding `bytes`, mode 0600, through a hidden temporary
// file beside it ("." + name + "-" + digits + ".tmp") and commitFile: the file at `path` is the
// old one or the new one whole, never a part of either, and on any failure before the move the
// old one stays exactly as it was and no temporary file is left.
Status replaceFile(const std::string& path, std::string_view bytes);

// What an exchange of two paths came to: a caller acts differently on each.
struct Exchange {
  enum class Outcome {
    notExchanged,  // nothing changed: each path names what it named before
    notDurable,    // exchanged, but a folder could not be flushed: a power cut may undo it
    done,          // exchanged and on disk
  };
  Outcome outcome = Outcome::notExchanged;
  Status err;  // why it is not done: "renameat2 A B: ..." or "fsync FOLDER: ..."

  bool exchanged() const { return outcome != Outcome::notExchanged; }
};

// Exchanges what the two paths name, in one step of the file system (renameat2 with
// RENAME_EXCHANGE): at every moment each path names one of the two, whole. Both must exist, on the
// same file system; the folders holding them are flushed afterwards, so that the exchange outlives
// a power cut.
Exchange exchangePaths(const std::string& a, const std::string& b);

// Removes a folder and everything below it, or a file, without following links; errors are
// ignored: for work that failed and whose leftovers must not stay behind.
void removeAll(const std::string& path);

// Removes the regular files dir/PREFIX*SUFFIX last changed at least `minAge` seconds ago (0: all
// of them), the leftovers of work that never finished. Links and folders of such a name are left
// alone, nothing is followed, and errors are ignored.
void removeStale(const std::string& dir, std::string_view prefix, std::string_view suffix, int64_t minAge);

}  // namespace core
