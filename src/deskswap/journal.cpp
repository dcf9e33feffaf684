// The journal of a swap and the locks of the work folder and of the instance.
#include "deskswap/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "core/files.h"
#include "core/paths.h"
#include "core/unique_handle.h"
#include "deskswap/swap.h"

namespace deskswap {
namespace {

constexpr const char* journalHead = "ulvo-desk-swap 1";

const char* stageName(Stage s) { return s == Stage::started ? "started" : "exchanging"; }

core::Result<core::UniqueFd> flockNow(const std::string& path, int flags) {
  core::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
  if (!fd) return core::fail(core::errnoError("open " + path, errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    const core::Error e = core::errnoError("flock " + path, err);
    return core::fail(err == EWOULDBLOCK ? core::Error(ErrHeld, e.text()) : e);
  }
  return fd;
}

// True when the path is, without following a link, of this kind, this user's, and writable by
// nobody else.
bool ownedAlone(const std::string& path, mode_t kind) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

core::Status writeJournal(const std::string& work, const Journal& j) {
  // One line each: a path with a line feed in it cannot be kept.
  if (j.fresh.find('\n') != std::string::npos)
    return core::Error("la ruta " + j.fresh + " no cabe en el registro del cambio");
  std::ostringstream text;
  text << journalHead << '\n' << stageName(j.stage) << '\n' << j.dev << ' ' << j.ino << '\n' << j.fresh << '\n';
  return core::replaceFile(core::joinPath({work, journalName}), text.str());
}

core::Result<Journal> readJournal(const std::string& work) {
  const std::string path = core::joinPath({work, journalName});
  auto text = core::readStart(path, path, 65536, O_NOFOLLOW);
  if (!text) return core::fail(text.error());
  std::istringstream in(*text);
  std::string head, stage, ids;
  Journal j;
  std::getline(in, head);
  std::getline(in, stage);
  std::getline(in, ids);
  std::istringstream idsIn(ids);
  // The bundle it names lies in the work folder itself, where the installation put it: a journal
  // naming any other place is no journal of a swap of ours.
  if (!std::getline(in, j.fresh) || head != journalHead || (stage != "started" && stage != "exchanging") ||
      !(idsIn >> j.dev >> j.ino) || core::cleanPath(j.fresh) != j.fresh || !j.fresh.starts_with(work + "/"))
    return core::fail("el registro del cambio " + path + " no se puede leer");
  j.stage = stage == "started" ? Stage::started : Stage::exchanging;
  return j;
}

bool newBundleInstalled(const Journal& j, const std::string& app) {
  struct stat st;
  return ::lstat(app.c_str(), &st) == 0 && st.st_dev == j.dev && st.st_ino == j.ino;
}

core::Result<core::UniqueFd> holdWork(const std::string& work) { return flockNow(work, O_RDONLY | O_DIRECTORY); }

core::Result<core::UniqueFd> holdInstance() {
  return flockNow(core::joinPath({core::dataDir(), "ulvo-desk.lock"}), O_RDWR | O_CREAT);
}

std::optional<std::string> interruptedSwap(const std::string& bundle) {
  const std::string parent = core::dirName(bundle);
  const core::UniqueDir d(::opendir(parent.c_str()));
  if (!d) return std::nullopt;
  while (const dirent* e = ::readdir(d.get())) {
    if (!std::string_view(e->d_name).starts_with(workPrefix)) continue;
    const std::string work = core::joinPath({parent, e->d_name});
    // Only a work folder of this user's that nobody else may change, with a journal of this
    // user's, is a swap to take up: in a folder another user can write, another user's folder
    // would name a bundle of theirs to be put in this one's place.
    if (!ownedAlone(work, S_IFDIR) || !ownedAlone(core::joinPath({work, journalName}), S_IFREG)) continue;
    // A live swap holds its folder; one that ended holds nothing.
    if (holdWork(work)) return work;
  }
  return std::nullopt;
}

}  // namespace deskswap
