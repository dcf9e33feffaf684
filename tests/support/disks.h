// Test support for the conditions of a disk: a full file system, a read-only folder, and whether
// a file's data has reached the disk.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <optional>
#include <string>

namespace testsupport {

// A small file system of its own (a tmpfs of `bytes`) at `dir` when the test may mount one;
// otherwise a file-size limit of `bytes`, which fails writes the same way (with EFBIG).
class FullDisk {
 public:
  explicit FullDisk(const std::string& dir, size_t bytes = 64 * 1024);
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  bool mounted() const { return mounted_; }
  int err = 0;  // what a write past the room fails with

 private:
  std::string dir_;
  bool mounted_ = false;
  rlimit old_{};
  sighandler_t oldHandler_ = SIG_DFL;
};

// Makes a folder read-only for this thread: a read-only bind mount in a mount namespace of the
// thread's own, which holds for root too and leaves the machine's mounts alone; without the
// privilege for that, the write permission is taken away instead.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const std::string& dir);
  ~ReadOnlyFolder();
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  bool holds() const;
  int err = 0;  // what writing into the folder fails with

 private:
  std::string dir_;
  bool mounted_ = false;
};

// True when all of the file's data is on the disk, false while some of it waits in memory for
// the system to write it (an extent still to be allocated); nothing where the file system cannot
// tell (a tmpfs has no extents to ask about).
std::optional<bool> onDisk(const std::string& path);

}  // namespace testsupport
