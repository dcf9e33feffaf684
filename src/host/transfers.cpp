// File reception: "save-begin", "save-chunk", "save-end" and "save-abort". Each chunk is decoded
// into one buffer that serves every transfer and written straight to a hidden temporary file in
// the destination folder; the file is never read back, so one chunk is in memory at a time
// whatever the sizes and the number of transfers.
#include "host/transfers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "app/safe_name.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/task.h"
#include "core/text.h"
#include "host/bridge.h"
#include "host/host.h"

core::Status saving::write(std::string_view bytes) {
  // got never passes limit, so limit - got cannot overflow where got + size could.
  if (static_cast<int64_t>(bytes.size()) > limit - got) return core::Error("el archivo es más grande de lo anunciado");
  if (int e = core::writeAll(f.get(), bytes, &got)) return core::errnoError("write " + tmp, e);
  return std::nullopt;
}

void saving::close() {
  f.reset();
  slot.release();
}

void saving::discard() {
  close();
  if (!tmp.empty()) ::unlink(tmp.c_str());
}

int64_t saveLimit(int64_t size) { return size > 0 ? size : 17179869184; }

namespace {

// Moves the file to `to` only if nothing is there; 0 or the errno. Where the file system lacks
// the no-replace flag a hard link serves, since it cannot replace an existing name either.
int moveNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// The folder's limit on the bytes of one name.
size_t nameMax(const std::string& folder) {
  long n = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : 255;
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

core::Result<candidate> uniquePath(const std::string& folder, const std::string& name, uint64_t from) {
  // A name longer than the folder allows would fail only after the whole file was received.
  const size_t maxBytes = nameMax(folder);
  for (uint64_t n = from;; ++n) {
    const std::string path = core::joinPath({folder, numberedName(name, n, maxBytes)});
    struct stat st;
    // A link that loops still holds the name, so it counts as taken like any existing file.
    if (::stat(path.c_str(), &st) == 0 || errno == ELOOP) continue;
    if (errno == ENOENT) return candidate{path, n};
    return core::fail(core::errnoError("stat " + path, errno));
  }
}

namespace {

// Moves the temporary file to a unique name in the folder. A name that was free when probed may
// be taken before the move; then the next one is tried, so a file that appeared meanwhile is
// never replaced.
core::Result<std::string> moveIntoPlace(const std::string& tmp, const std::string& dir, const std::string& name) {
  for (uint64_t from = 0;;) {
    auto c = uniquePath(dir, name, from);
    if (!c) return core::fail(c.error());
    int err = moveNoReplace(tmp, c->path);
    if (err == 0) return c->path;
    if (err != EEXIST) return core::fail(core::errnoError("rename " + tmp + " " + c->path, err));
    from = c->n + 1;
  }
}

}  // namespace

std::string quarantineValue(std::time_t now) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "0083;%llx;ULVO Desk;", static_cast<unsigned long long>(now));
  return buf;
}

core::Status quarantine(const std::string& path) {
  const std::string value = quarantineValue(std::time(nullptr));
  // Linux keeps attributes of unprivileged programs in the "user." namespace.
  if (::setxattr(path.c_str(), "user.com.apple.quarantine", value.data(), value.size(), 0) != 0)
    return core::errnoError("setxattr " + path, errno);
  return std::nullopt;
}

void host::saveBegin(const std::string& id, const std::string& name, bool recording, int64_t size) {
  assert(core::onMainThread());
  const std::string dir = recording ? core::recordingsDir() : cfg.saveDir();
  if (core::Status e = core::mkdirAll(dir, 0755)) {
    log.warn("no se puede crear la carpeta", {{"ruta", dir}, {"err", *e}});
    return;
  }
  // Unfinished transfers hold their files open: beyond the budget a page gets no more of them.
  auto slot = core::takeDescriptors();
  if (!slot) {
    log.warn("no se puede guardar", {{"err", slot.error()}});
    return;
  }
  // A new, empty file created exclusively, so no existing file is ever reused.
  auto temp = core::createUnique(dir, ".ulvo-", ".part");
  if (!temp) {
    log.warn("no se puede guardar", {{"err", temp.error()}});
    return;
  }
  // A new transfer under an id in use replaces the old one without a word to the page.
  if (auto old = saves.find(id); old != saves.end()) {
    old->second.discard();
    saves.erase(old);
  }
  saving s;
  s.slot = std::move(*slot);
  s.f = std::move(temp->fd);
  s.tmp = std::move(temp->path);
  s.name = app::SafeName(name);
  s.recording = recording;
  s.limit = saveLimit(size);
  saves.insert_or_assign(id, std::move(s));
}

void host::saveChunk(int32_t win, const std::string& id, std::string_view data) {
  assert(core::onMainThread());
  auto it = saves.find(id);
  if (it == saves.end()) return;
  // One buffer for every transfer, since all run on this thread: it keeps its room from chunk to
  // chunk, and transfers left open hold no chunk of their own.
  core::Status e = core::base64::decodeTo(chunk, data);
  if (!e) e = it->second.write(chunk);
  if (e) saveFail(win, id, *e);
}

void host::saveFail(int32_t win, const std::string& id, const core::Error& err) {
  saveAbort(id);
  eval(win, pageScript::saveFailed(id, err.text()));
}

void host::saveAbort(const std::string& id) {
  assert(core::onMainThread());
  if (auto it = saves.find(id); it != saves.end()) {
    it->second.discard();
    saves.erase(it);
  }
}

void host::saveEnd(int32_t win, const std::string& id) {
  assert(core::onMainThread());
  auto it = saves.find(id);
  if (it == saves.end()) {
    // Names the receive folder also for a lost recording: the page only knows that folder.
    saveFail(win, id, core::Error("no se ha podido crear el archivo en " + cfg.saveDir()));
    return;
  }
  saving s = std::move(it->second);
  saves.erase(it);
  // The page hears that the file is saved only once its data and its name are on disk; a flush
  // or a close that fails ends the transfer as a failed write does.
  std::string path;
  core::Status e = core::commitFile(std::move(s.f), s.tmp, [&]() -> core::Status {
    auto moved = moveIntoPlace(s.tmp, core::dirName(s.tmp), s.name);
    if (!moved) return moved.error();
    path = std::move(*moved);
    return std::nullopt;
  });
  if (e) {
    if (!path.empty()) ::unlink(path.c_str());  // in place, but its name may not outlive a power cut
    saveFail(win, id, *e);
    return;
  }
  if (!s.recording) {
    if (core::Status q = quarantine(path))
      log.warn("no se ha podido marcar el archivo como descargado", {{"ruta", path}, {"err", *q}});
  }
  saved.insert(path);
  log.info("archivo guardado", {{"ruta", path}, {"grabacion", s.recording}});
  eval(win, pageScript::saved(id, path));
}
