// The writing and reading both ends of a link share.
#include "shell/gtk/link_io.h"

#include <sys/socket.h>

#include <cerrno>

namespace shell::frames {
namespace {

// Written bytes kept before what waits, at most, unless as many still wait.
constexpr size_t keptWritten = size_t{1} << 20;

}  // namespace

Sent Outbox::send(int fd, const Header& h, const char* text) {
  if (h.length > maxLength) return Sent::refused;
  if (!idle()) {
    add(h, std::string_view(text, h.length));
    return Sent::waiting;
  }
  iovec parts[2] = {{const_cast<Header*>(&h), sizeof h}, {const_cast<char*>(text), h.length}};
  msghdr m{};
  m.msg_iov = parts;
  m.msg_iovlen = h.length ? 2 : 1;
  ssize_t n;
  do n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN) return Sent::failed;
  const size_t took = n > 0 ? static_cast<size_t>(n) : 0;
  if (took == sizeof h + h.length) return Sent::all;
  clear();
  if (took < sizeof h) bytes_.append(reinterpret_cast<const char*>(&h) + took, sizeof h - took);
  const size_t from = took > sizeof h ? took - sizeof h : 0;
  bytes_.append(text + from, h.length - from);
  return Sent::waiting;
}

bool Outbox::add(const Header& h, std::string_view text) {
  return add(h.what, h.arg, [text](std::string& s) { s.append(text); });
}

Sent Outbox::drain(int fd) {
  while (at_ < bytes_.size()) {
    const ssize_t n = ::send(fd, bytes_.data() + at_, bytes_.size() - at_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      at_ += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (at_ > keptWritten && at_ >= bytes_.size() - at_) {
        bytes_.erase(0, at_);
        at_ = 0;
      }
      return Sent::waiting;
    } else {
      clear();
      return Sent::failed;
    }
  }
  clear();
  return Sent::all;
}

void Outbox::clear() {
  if (bytes_.capacity() > keptCapacity) std::string().swap(bytes_);
  else bytes_.clear();
  at_ = 0;
}

ssize_t Inbox::read(int fd) {
  if (buf_.use_count() > 1 || (buf_->capacity() > keptCapacity && buf_->size() - at_ < keptCapacity / 2)) {
    // Held by a handler, or grown for a long frame that is taken: what is left goes into a fresh
    // buffer of its own size.
    buf_ = std::make_shared<std::string>(buf_->substr(at_));
  } else {
    buf_->erase(0, at_);
  }
  at_ = 0;
  std::string& in = *buf_;
  const size_t have = in.size();
  ssize_t n = 0;
  int err = 0;
  in.resize_and_overwrite(have + readSize, [&](char* buf, size_t size) {
    do n = ::recv(fd, buf + have, size - have, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    err = errno;
    return have + static_cast<size_t>(n > 0 ? n : 0);
  });
  return n < 0 ? (err == EAGAIN ? -2 : -1) : n;
}

void Inbox::clear() {
  buf_ = std::make_shared<std::string>();
  at_ = 0;
}

}  // namespace shell::frames
