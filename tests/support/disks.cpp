#include "support/disks.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace testsupport {

FullDisk::FullDisk(const std::string& dir, size_t bytes) : dir_(dir) {
  std::filesystem::create_directories(dir);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (geteuid() == 0 && mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0) {
    mounted_ = true;
    err = ENOSPC;
    return;
  }
  getrlimit(RLIMIT_FSIZE, &old_);
  rlimit small = old_;
  small.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &small);
  oldHandler_ = signal(SIGXFSZ, SIG_IGN);
  err = EFBIG;
}

FullDisk::~FullDisk() {
  if (mounted_) {
    umount2(dir_.c_str(), MNT_DETACH);
  } else {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, oldHandler_);
  }
}

ReadOnlyFolder::ReadOnlyFolder(const std::string& dir) : dir_(dir) {
  if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
      mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0) {
    mounted_ = true;
    if (mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0) {
      err = EROFS;
      return;
    }
  }
  chmod(dir.c_str(), 0555);
  err = EACCES;
}

ReadOnlyFolder::~ReadOnlyFolder() {
  if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  chmod(dir_.c_str(), 0755);
}

bool ReadOnlyFolder::holds() const { return access(dir_.c_str(), W_OK) != 0; }

std::optional<bool> onDisk(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  constexpr unsigned most = 64;
  std::vector<char> buf(sizeof(fiemap) + most * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buf.data());
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_extent_count = most;
  // Without FIEMAP_FLAG_SYNC: asking must not itself write the file out.
  const int rc = ioctl(fd, FS_IOC_FIEMAP, map);
  close(fd);
  if (rc != 0) return std::nullopt;
  for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
    if (map->fm_extents[i].fe_flags & (FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN)) return false;
  return true;
}

}  // namespace testsupport
