// File reception: "save-begin", "save-chunk", "save-end" and "save-abort". Each chunk is decoded
// into one buffer that serves every transfer and written straight to a hidden temporary file in
// the destination folder; the file is never read back, so one chunk is in memory at a time
// whatever the sizes and the number of transfers.
#include "host/transfers/transfers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <future>
#include <optional>
#include <utility>

#include "app/safe_name.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/task.h"
#include "core/text.h"
#include "host/bridge.h"
#include "host/dialogs.h"

core::Status saving::write(std::string_view bytes) {
  // got never passes limit, so limit - got cannot overflow where got + size could.
  if (static_cast<int64_t>(bytes.size()) > limit - got) return core::Error("el archivo es más grande de lo anunciado");
  if (int e = core::writeAll(f.get(), bytes, &got)) return core::errnoError("write " + tmp, e);
  return std::nullopt;
}

void saving::close() {
  f.reset();
  slot.release();
  dir.reset();
}

void saving::discard() {
  if (dir && !tmpName.empty()) ::unlinkat(dir->fd.get(), tmpName.c_str(), 0);
  close();
}

void SavedFiles::add(const std::string& path) {
  std::lock_guard lock(mu_);
  paths_.insert(path);
}

bool SavedFiles::contains(const std::string& path) const {
  std::lock_guard lock(mu_);
  return paths_.contains(path);
}

size_t SavedFiles::size() const {
  std::lock_guard lock(mu_);
  return paths_.size();
}

int64_t saveLimit(int64_t size) { return size > 0 ? size : 17179869184; }

namespace {

// Moves the file to `to` in the same folder only if nothing is there; 0 or the errno. Where the
// file system lacks the no-replace flag a hard link serves, since it cannot replace an existing
// name either.
int moveNoReplace(int dirfd, const std::string& from, const std::string& to) {
  if (renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  if (::linkat(dirfd, from.c_str(), dirfd, to.c_str(), 0) != 0) return errno;
  ::unlinkat(dirfd, from.c_str(), 0);
  return 0;
}

// The folder's limit on the bytes of one name.
size_t nameMax(int dirfd) {
  long n = ::fpathconf(dirfd, _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : 255;
}

// True when the path leads to the folder held (following links, as a begin does).
bool leadsTo(const std::string& path, const HeldFolder& dir) {
  struct stat held, there;
  return ::fstat(dir.fd.get(), &held) == 0 && ::stat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
         held.st_ino == there.st_ino;
}

}  // namespace

std::string numberedName(const std::string& name, uint64_t n, size_t maxBytes) {
  const std::string suffix = n == 0 ? "" : " (" + std::to_string(n) + ")";
  const size_t dot = name.rfind('.');
  std::string_view stem = name, ext;
  if (dot != std::string::npos) {
    stem = stem.substr(0, dot);
    ext = std::string_view(name).substr(dot);
  }
  const size_t room = maxBytes > suffix.size() ? maxBytes - suffix.size() : 0;
  if (stem.size() + ext.size() <= room) return std::string(stem) + suffix + std::string(ext);
  // An extension that leaves no room for one character of the stem is cut with the rest.
  if (ext.size() >= room || core::cutUTF8(stem, room - ext.size()).empty()) {
    stem = name;
    ext = {};
  }
  return std::string(core::cutUTF8(stem, room - ext.size())) + suffix + std::string(ext);
}

core::Result<Candidate> uniquePath(int dirfd, const std::string& folder, const std::string& name, uint64_t from) {
  // A name longer than the folder allows would fail only after the whole file was received.
  const size_t maxBytes = nameMax(dirfd);
  for (uint64_t n = from;; ++n) {
    std::string file = numberedName(name, n, maxBytes);
    struct stat st;
    // A link that loops still holds the name, so it counts as taken like any existing file.
    if (::fstatat(dirfd, file.c_str(), &st, 0) == 0 || errno == ELOOP) continue;
    const int err = errno;
    std::string path = core::joinPath({folder, file});
    if (err == ENOENT) return Candidate{std::move(file), std::move(path), n};
    return core::fail(core::errnoError("stat " + path, err));
  }
}

std::string folderPathNow(const HeldFolder& dir) {
  if (leadsTo(dir.path, dir)) return dir.path;
  // The system's name is only taken when it leads to the folder held (not, say, a removed one).
  auto now = core::realPath("/proc/self/fd/" + std::to_string(dir.fd.get()));
  return now && leadsTo(*now, dir) ? *now : dir.path;
}

namespace {

// Moves the temporary file to a unique name in its folder. A name that was free when probed may
// be taken before the move; then the next one is tried, so a file that appeared meanwhile is
// never replaced.
core::Result<Candidate> moveIntoPlace(const saving& s, const std::string& folder) {
  const int dirfd = s.dir->fd.get();
  for (uint64_t from = 0;;) {
    auto c = uniquePath(dirfd, folder, s.name, from);
    if (!c) return core::fail(c.error());
    int err = moveNoReplace(dirfd, s.tmpName, c->name);
    if (err == 0) return c;
    if (err != EEXIST) return core::fail(core::errnoError("rename " + s.tmp + " " + c->path, err));
    from = c->n + 1;
  }
}

}  // namespace

std::string quarantineValue(std::time_t now) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "0083;%llx;ULVO Desk;", static_cast<unsigned long long>(now));
  return buf;
}

int quarantine(int fd) {
  const std::string value = quarantineValue(std::time(nullptr));
  // Linux keeps attributes of unprivileged programs in the "user." namespace.
  return ::fsetxattr(fd, "user.com.apple.quarantine", value.data(), value.size(), 0) == 0 ? 0 : errno;
}

core::Result<std::shared_ptr<HeldFolder>> Transfers::holdFolder(const std::string& dir) {
  assert(core::onMainThread());
  auto& known = folders_[dir];
  if (auto held = known.lock(); held && leadsTo(dir, *held)) return held;
  // Unfinished transfers hold their files open: beyond the budget a page gets no more of them.
  auto slot = core::takeDescriptors();
  if (!slot) return core::fail(slot.error());
  auto fd = core::openFolder(dir);
  if (!fd) return core::fail(fd.error());
  auto held = std::make_shared<HeldFolder>(HeldFolder{std::move(*slot), std::move(*fd), dir});
  known = held;
  std::erase_if(folders_, [](const auto& f) { return f.second.expired(); });
  return held;
}

void Transfers::saveBegin(const std::string& id, const std::string& name, bool recording, int64_t size) {
  assert(core::onMainThread());
  const std::string dir = recording ? core::recordingsDir() : face_.receiveDir();
  if (core::Status e = core::mkdirAll(dir, 0755)) {
    face_.log.warn("no se puede crear la carpeta", {{"ruta", dir}, {"err", *e}});
    return;
  }
  auto folder = holdFolder(dir);
  if (!folder) {
    face_.log.warn("no se puede guardar", {{"err", folder.error()}});
    return;
  }
  auto slot = core::takeDescriptors();
  if (!slot) {
    face_.log.warn("no se puede guardar", {{"err", slot.error()}});
    return;
  }
  // A new, empty file created exclusively, so no existing file is ever reused.
  auto temp = core::createUniqueIn((*folder)->fd.get(), dir, ".ulvo-", ".part");
  if (!temp) {
    face_.log.warn("no se puede guardar", {{"err", temp.error()}});
    return;
  }
  // A new transfer under an id in use replaces the old one without a word to the page.
  if (auto old = saves.find(id); old != saves.end()) {
    old->second.discard();
    saves.erase(old);
  }
  saving s;
  s.slot = std::move(*slot);
  s.dir = std::move(*folder);
  s.f = std::move(temp->fd);
  s.tmpName = std::move(temp->name);
  s.tmp = std::move(temp->path);
  s.name = app::SafeName(name);
  s.recording = recording;
  s.limit = saveLimit(size);
  saves.insert_or_assign(id, std::move(s));
}

void Transfers::saveChunk(int32_t win, const std::string& id, std::string_view data) {
  assert(core::onMainThread());
  auto it = saves.find(id);
  if (it == saves.end()) return;
  // One buffer for every transfer, since all run on this thread: it keeps its room from chunk to
  // chunk, and transfers left open hold no chunk of their own.
  core::Status e = core::base64::decodeTo(chunk_, data);
  if (!e) e = it->second.write(chunk_);
  if (e) saveFail(win, id, *e);
}

void Transfers::saveFail(int32_t win, const std::string& id, const core::Error& err) {
  saveAbort(id);
  face_.answers.eval(win, pageScript::saveFailed(id, err.text()));
}

void Transfers::saveAbort(const std::string& id) {
  assert(core::onMainThread());
  if (auto it = saves.find(id); it != saves.end()) {
    it->second.discard();
    saves.erase(it);
  }
}

void Transfers::saveEnd(int32_t win, const std::string& id) {
  assert(core::onMainThread());
  auto it = saves.find(id);
  if (it == saves.end()) {
    // Names the receive folder also for a lost recording: the page only knows that folder.
    saveFail(win, id, core::Error("no se ha podido crear el archivo en " + face_.receiveDir()));
    return;
  }
  saving s = std::move(it->second);
  saves.erase(it);
  // Flushing a large file takes long (a fraction of a second for 256 MiB, seconds on a slow
  // disk): it runs off the main thread, and the window's later answers wait for this one.
  const uint64_t held = face_.answers.hold(win);
  auto end = std::make_shared<saving>(std::move(s));
  if (saveEnds.push([this, win, id, end, held] { finishSave(win, id, std::move(*end), held); })) return;
  // Refused only while the host ends: the page still hears of it, and the answers held behind
  // this one go out.
  end->discard();
  face_.answers.give(win, held,
                     pageScript::saveFailed(id, "no se ha podido guardar el archivo: ULVO Desk se está cerrando"));
}

void Transfers::finishSave(int32_t win, const std::string& id, saving s, uint64_t held) {
  // The mark goes on the open file, so it is the file moved into place whatever the folder's path.
  const int marked = s.recording ? 0 : quarantine(s.f.get());
  // The page hears that the file is saved only once its data and its name are on disk; a flush
  // or a close that fails ends the transfer as a failed write does.
  const std::string folder = folderPathNow(*s.dir);
  std::optional<Candidate> placed;
  core::Status e = core::commitFile(std::move(s.f), s.dir->fd.get(), folder, s.tmpName, [&]() -> core::Status {
    auto moved = moveIntoPlace(s, folder);
    if (!moved) return moved.error();
    placed = std::move(*moved);
    return std::nullopt;
  });
  if (e) {
    // In place, but its name may not outlive a power cut.
    if (placed) ::unlinkat(s.dir->fd.get(), placed->name.c_str(), 0);
    face_.answers.give(win, held, pageScript::saveFailed(id, e->text()));
    return;
  }
  // Where the file is once it is on disk, should its folder have moved meanwhile.
  const std::string path = core::joinPath({folderPathNow(*s.dir), placed->name});
  if (marked != 0)
    face_.log.warn("no se ha podido marcar el archivo como descargado",
                   {{"ruta", path}, {"err", core::errnoError("setxattr " + path, marked)}});
  saved.add(path);
  face_.log.info("archivo guardado", {{"ruta", path}, {"grabacion", s.recording}});
  face_.answers.give(win, held, pageScript::saved(id, path));
}

void Transfers::saveSettings(config settings) {
  assert(core::onMainThread());
  configSaves.push([this, settings = std::move(settings)] {
    core::Status e = settings.save();
    if (!e) return;
    // The message waits for the user on a task of its own: the queue never waits for the main
    // thread, which may itself wait for the queue (at quit).
    face_.tasks.start([text = "No se ha podido guardar la configuración: " + e->text()](std::stop_token) {
      dialog::message("ULVO Desk", text);
    });
  });
}

void Transfers::waitForSaves() {
  // Neither queue waits for the main thread, so this may be called there. Once the host is
  // ending the queues take nothing more, and the end itself waits for what they hold.
  for (core::TaskQueue* q : {&saveEnds, &configSaves}) {
    std::promise<void> done;
    if (q->push([&done] { done.set_value(); })) done.get_future().wait();
  }
}
