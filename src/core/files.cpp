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

#include "core/paths.h"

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
  std::string data;
  char buf[65536];
  while (data.size() < max) {
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, max - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError("read " + name, errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Result<std::string> readFile(const std::string& path) { return readStart(path, path, SIZE_MAX); }

namespace {

// dir/PREFIX + random digits + SUFFIX, one name after another until `create` makes one that was
// not there: it returns 0 once made, EEXIST for a name taken, or the errno that ends the search.
// `step` names the call in errors ("open", "mkdir").
Result<std::string> createNamed(const std::string& dir, const std::string& prefix, const std::string& suffix,
                                const char* step, const std::function<int(const std::string&)>& create) {
  for (int tries = 0; tries < 10000; ++tries) {
    uint32_t r = 0;
    if (getrandom(&r, sizeof r, 0) != sizeof r) return fail(errnoError("getrandom", errno));
    std::string path = joinPath({dir, prefix + std::to_string(r) + suffix});
    const int err = create(path);
    if (err == 0) return path;
    if (err != EEXIST) return fail(errnoError(step + (" " + path), err));
  }
  return fail(errnoError(step + (" " + joinPath({dir, prefix + "*" + suffix})), EEXIST));
}

}  // namespace

Result<createdFile> createUnique(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  UniqueFd fd;
  auto path = createNamed(dir, prefix, suffix, "open", [&](const std::string& p) {
    fd.reset(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    return fd ? 0 : errno;
  });
  if (!path) return fail(path.error());
  return createdFile{std::move(fd), std::move(*path)};
}

Result<std::string> createUniqueFolder(const std::string& dir, const std::string& prefix, unsigned mode) {
  return createNamed(dir, prefix, "", "mkdir",
                     [&](const std::string& p) { return ::mkdir(p.c_str(), mode) == 0 ? 0 : errno; });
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
Status syncFolder(const std::string& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errnoError("open " + dir, errno);
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return errnoError("fsync " + dir, errno);
  return std::nullopt;
}

}  // namespace

Status writeFile(UniqueFd fd, const std::string& path, std::string_view bytes, Flush flush) {
  if (int e = writeAll(fd.get(), bytes)) return errnoError("write " + path, e);
  return closeFile(std::move(fd), path, flush);
}

Status commitFile(UniqueFd fd, const std::string& tmp, const std::function<Status()>& place) {
  Status err = closeFile(std::move(fd), tmp, Flush::toDisk);
  if (!err) err = place();
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  return syncFolder(dirName(tmp));
}

Status replaceFile(const std::string& path, std::string_view bytes) {
  auto temp = createUnique(dirName(path), "." + baseName(path) + "-", ".tmp");
  if (!temp) return temp.error();
  const std::string& tmp = temp->path;
  if (int e = writeAll(temp->fd.get(), bytes)) {
    ::unlink(tmp.c_str());
    return errnoError("write " + tmp, e);
  }
  return commitFile(std::move(temp->fd), tmp, [&]() -> Status {
    if (::rename(tmp.c_str(), path.c_str()) != 0) return errnoError("rename " + tmp + " " + path, errno);
    return std::nullopt;
  });
}

Status exchangePaths(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return errnoError("renameat2 " + a + " " + b, errno);
  if (Status e = syncFolder(dirName(a))) return e;
  if (dirName(a) == dirName(b)) return std::nullopt;
  return syncFolder(dirName(b));
}

void removeStale(const std::string& dir, std::string_view prefix, std::string_view suffix, int64_t minAge) {
  const std::time_t now = std::time(nullptr);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtime >= minAge) (void)::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace core
