// Whole reads and writes, exclusively created files, and files moved into place once they are on
// disk.
#include "core/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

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

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open " + path, errno));
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  const int err = errno;
  ::close(fd);
  if (n < 0) return fail(errnoError("read " + path, err));
  return text;
}

Result<std::pair<int, std::string>> createUnique(const std::string& dir, const std::string& prefix,
                                                 const std::string& suffix) {
  for (int tries = 0; tries < 10000; ++tries) {
    uint32_t r = 0;
    if (getrandom(&r, sizeof r, 0) != sizeof r) return fail(errnoError("getrandom", errno));
    const std::string path = joinPath({dir, prefix + std::to_string(r) + suffix});
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::pair{fd, path};
    if (errno != EEXIST) return fail(errnoError("open " + path, errno));
  }
  return fail(errnoError("open " + joinPath({dir, prefix + "*" + suffix}), EEXIST));
}

namespace {

// A rename or a new name is on disk only once its folder is. File systems that cannot flush a
// folder say so with EINVAL; their names are as safe as they can make them.
Status syncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError("open " + dir, errno);
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0 && err != EINVAL) return errnoError("fsync " + dir, err);
  return std::nullopt;
}

}  // namespace

Status commitFile(int fd, const std::string& tmp, const std::function<Status()>& place) {
  Status err;
  if (::fsync(fd) != 0) err = errnoError("fsync " + tmp, errno);
  // The descriptor is gone after close whatever it reports, so close is never retried.
  if (::close(fd) != 0 && !err) err = errnoError("close " + tmp, errno);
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
  const auto& [fd, tmp] = *temp;
  if (int e = writeAll(fd, bytes)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return errnoError("write " + tmp, e);
  }
  return commitFile(fd, tmp, [&]() -> Status {
    if (::rename(tmp.c_str(), path.c_str()) != 0) return errnoError("rename " + tmp + " " + path, errno);
    return std::nullopt;
  });
}

}  // namespace core
