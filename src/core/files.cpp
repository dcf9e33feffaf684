// Reads and writes, exclusively created files and folders, and files moved into place once they
// are on disk.
#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include "core/paths.h"
#include "core/unique_handle.h"

namespace core {

int writeAll(int fd, std::string_view bytes, int64_t* written) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // a write that makes no progress would loop for ever
    if (written) *written += n;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Result<std::string> readStart(const std::string& path, const std::string& name, size_t max, int flags) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (!fd) return fail(errnoError("open " + name, errno));
  return readStartOf(fd.get(), name, max);
}

Result<std::string> readStartOf(int fd, const std::string& name, size_t max) {
  std::string data;
  char buf[65536];
  while (data.size() < max) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError(name.empty() ? "read" : "read " + name, errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Result<std::string> readFile(const std::string& path) { return readStart(path, path, SIZE_MAX); }

namespace {

// dir/PREFIX + random digits + SUFFIX, one name after another until `create` (given the name in
// the folder and the whole path) makes one that was not there: it returns 0 once made, EEXIST for
// a name taken, or the errno that ends the search. `step` names the call in errors ("open",
// "mkdir"). Returns the name.
Result<std::string> createNamed(const std::string& dir, const std::string& prefix, const std::string& suffix,
                                const char* step,
                                const std::function<int(const std::string&, const std::string&)>& create) {
  for (int tries = 0; tries < 10000; ++tries) {
    uint32_t r = 0;
    if (getrandom(&r, sizeof r, 0) != sizeof r) return fail(errnoError("getrandom", errno));
    std::string name = prefix + std::to_string(r) + suffix;
    const std::string path = joinPath({dir, name});
    const int err = create(name, path);
    if (err == 0) return name;
    if (err != EEXIST) return fail(errnoError(step + (" " + path), err));
  }
  return fail(errnoError(step + (" " + joinPath({dir, prefix + "*" + suffix})), EEXIST));
}

constexpr int createFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;

}  // namespace

Result<CreatedFile> createUniqueIn(int dirfd, const std::string& dir, const std::string& prefix,
                                   const std::string& suffix) {
  UniqueFd fd;
  auto name = createNamed(dir, prefix, suffix, "open", [&](const std::string& n, const std::string& p) {
    // Without a folder open, the file is created by its whole path.
    fd.reset(::openat(dirfd, (dirfd == AT_FDCWD ? p : n).c_str(), createFlags, 0600));
    return fd ? 0 : errno;
  });
  if (!name) return fail(name.error());
  return CreatedFile{std::move(fd), joinPath({dir, *name}), std::move(*name)};
}

Result<CreatedFile> createUnique(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  return createUniqueIn(AT_FDCWD, dir, prefix, suffix);
}

Result<std::string> createUniqueFolder(const std::string& dir, const std::string& prefix, unsigned mode) {
  auto name = createNamed(dir, prefix, "", "mkdir", [&](const std::string&, const std::string& p) {
    return ::mkdir(p.c_str(), mode) == 0 ? 0 : errno;
  });
  if (!name) return fail(name.error());
  return joinPath({dir, *name});
}

Result<UniqueFd> openFolder(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(errnoError("open " + path, errno));
  return fd;
}

namespace {

// Flushes the file's data to disk when asked, and closes it; the first failure wins.
Status closeFile(UniqueFd fd, const std::string& path, Flush flush) {
  Status err;
  if (flush == Flush::toDisk && ::fsync(fd.get()) != 0) err = errnoError("fsync " + path, errno);
  if (int e = fd.close(); e != 0 && !err) err = errnoError("close " + path, e);
  return err;
}

// A rename or a new name is on disk only once its folder is. File systems that cannot flush a
// folder say so with EINVAL; their names are as safe as they can make them.
Status syncFolder(int dirfd, const std::string& dir) {
  if (::fsync(dirfd) != 0 && errno != EINVAL) return errnoError("fsync " + dir, errno);
  return std::nullopt;
}

Status syncFolder(const std::string& dir) {
  auto fd = openFolder(dir);
  if (!fd) return fd.error();
  return syncFolder(fd->get(), dir);
}

}  // namespace

Status writeFile(UniqueFd fd, const std::string& path, std::string_view bytes, Flush flush) {
  if (int e = writeAll(fd.get(), bytes)) return errnoError("write " + path, e);
  return closeFile(std::move(fd), path, flush);
}

Status commitFile(UniqueFd fd, int dirfd, const std::string& dir, const std::string& tmpName,
                  const std::function<Status()>& place) {
  Status err = closeFile(std::move(fd), joinPath({dir, tmpName}), Flush::toDisk);
  if (!err) err = place();
  if (err) {
    ::unlinkat(dirfd, tmpName.c_str(), 0);
    return err;
  }
  return syncFolder(dirfd, dir);
}

Status replaceFile(const std::string& path, std::string_view bytes) {
  const std::string dir = dirName(path), name = baseName(path);
  // The folder is held, so the old file is replaced in the folder the new one was written in.
  auto folder = openFolder(dir);
  if (!folder) return folder.error();
  auto temp = createUniqueIn(folder->get(), dir, "." + name + "-", ".tmp");
  if (!temp) return temp.error();
  if (int e = writeAll(temp->fd.get(), bytes)) {
    ::unlinkat(folder->get(), temp->name.c_str(), 0);
    return errnoError("write " + temp->path, e);
  }
  return commitFile(std::move(temp->fd), folder->get(), dir, temp->name, [&]() -> Status {
    if (::renameat(folder->get(), temp->name.c_str(), folder->get(), name.c_str()) != 0)
      return errnoError("rename " + temp->path + " " + path, errno);
    return std::nullopt;
  });
}

Exchange exchangePaths(const std::string& a, const std::string& b) {
  using enum Exchange::Outcome;
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return {notExchanged, errnoError("renameat2 " + a + " " + b, errno)};
  Status e = syncFolder(dirName(a));
  if (!e && dirName(a) != dirName(b)) e = syncFolder(dirName(b));
  if (e) return {notDurable, e};
  return {done, std::nullopt};
}

void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void removeStale(const std::string& dir, std::string_view prefix, std::string_view suffix, int64_t minAge) {
  const std::time_t now = std::time(nullptr);
  const UniqueDir d(::opendir(dir.c_str()));
  if (!d) return;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtime >= minAge) (void)::unlinkat(::dirfd(d.get()), e->d_name, 0);
  }
}

}  // namespace core
