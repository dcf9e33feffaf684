// Noticing that a file changed: written in place, replaced by another file renamed over it (the
// way dpkg and editors put a new version in place), created or removed. The watch is on the
// folder that holds the file, since a watch on the file itself would follow the old file away.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "core/unique_fd.h"

namespace core {

class FileWatch {
 public:
  // Starts watching: every change from here on is seen by a later wait.
  static Result<FileWatch> open(const std::string& path);

  // Waits until the file has changed since the watch began or the last wait returned, or until
  // `timeout` has passed or a stop is requested; true when it changed. Once the folder itself is
  // gone (removed, moved away) the first wait says so with true and later ones only wait out
  // their time.
  bool wait(std::chrono::milliseconds timeout, std::stop_token stop = {});

  // Waits until the file has stopped changing for `quiet`, or a stop is requested: a package
  // manager renames the files of a new version into place one after another.
  void settle(std::chrono::milliseconds quiet, std::stop_token stop = {}) {
    while (wait(quiet, stop)) {
    }
  }

 private:
  FileWatch(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  UniqueFd fd_;
  std::string name_;
};

}  // namespace core
