// Bounded reads of a bundle's small files.
#include "deskupdate/read.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace deskupdate {

core::Result<std::string> readStart(const std::string& path, const std::string& name, size_t max, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return core::fail(core::errnoError("open " + name, errno));
  std::string data;
  char buf[65536];
  // A file cut at max looks like one that ends there, so readSealFile asks for one byte more than
  // it accepts.
  while (data.size() < max) {
    // With max 70000, a full first read of 65536 leaves 4464 to ask for.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return core::fail(core::errnoError("read " + name, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace deskupdate
