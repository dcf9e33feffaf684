// The transfer service: file reception (a transfer in progress, streamed by a page and written to
// a hidden temporary file, and the helpers that move it into place under a name that takes
// nothing from anyone), and the queues that flush the ends of transfers and the settings to disk.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/budget.h"
#include "core/error.h"
#include "core/log.h"
#include "core/task.h"
#include "core/unique_fd.h"
#include "host/settings.h"
#include "host/transfers/answers.h"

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

// What the transfer service reaches of the host around it. The references outlive the service,
// whose queues run on `tasks`.
struct TransferFace {
  core::Logger& log;
  core::TaskGroup& tasks;
  PageAnswers& answers;                     // the main thread's answers to pages, which a save-end's answer holds up
  std::function<std::string()> receiveDir;  // the receive folder now; main thread
};

class Transfers {
 public:
  explicit Transfers(TransferFace face) : saveEnds(face.tasks), configSaves(face.tasks), face_(std::move(face)) {}
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // The page's ops (transfers.cpp). Main thread. Answers go to the window that sent the op.
  void saveBegin(const std::string& id, const std::string& name, bool recording, int64_t size);
  void saveChunk(int32_t win, const std::string& id, std::string_view data);
  void saveFail(int32_t win, const std::string& id, const core::Error& err);
  void saveEnd(int32_t win, const std::string& id);
  void saveAbort(const std::string& id);
  // The rest of a save-end, on the saveEnds task: flushes the file, moves it into place in the
  // folder that holds it and gives the answer held for it.
  void finishSave(int32_t win, const std::string& id, saving s, uint64_t held);
  // The folder held open for the transfers begun at this path now, shared with the earlier
  // transfers while the path still names the folder they hold. Main thread.
  core::Result<std::shared_ptr<HeldFolder>> holdFolder(const std::string& dir);

  // Saves the settings of this moment on the configSaves queue, after the saves asked for before
  // them; a failure is told in a message. Main thread.
  void saveSettings(config settings);
  // Waits until the save-ends and settings saves queued so far have run. Any thread but theirs.
  void waitForSaves();

  std::map<std::string, saving> saves;  // transfers in progress by transfer id
  SavedFiles saved;                     // files saved in this run: the only ones a page may reveal
  // Flushes to disk run here, one after another off the main thread: the ends of transfers (in
  // the order the pages sent them, so names are numbered as they always were) and, apart, the
  // settings saves. Tests queue work of their own to wait for them, or to hold them up.
  core::TaskQueue saveEnds;
  core::TaskQueue configSaves;

 private:
  TransferFace face_;
  std::string chunk_;  // the decoded bytes of the chunk being written, for every transfer
  // The folders transfers were begun in, by the path they were opened at, while a transfer holds them.
  std::map<std::string, std::weak_ptr<HeldFolder>> folders_;
};
