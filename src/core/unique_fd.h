// An owned file descriptor: closed once, by its one owner, on every way out.
#pragma once

#include <utility>

namespace core {

// Move-only; -1 holds nothing. Close-on-exec is the opener's business, as everywhere in the host.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd` instead; what close reports is of no use.
  void reset(int fd = -1);
  // Closes the descriptor now: 0, or the errno close reported. It is gone either way, since a
  // close is never retried.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace core
