// What both ends of a page's link do alike with their socket (shell/gtk/link_frames.h): frames go
// out as far as the socket takes them without waiting, the rest in order behind them, and come in
// as whole frames out of what was read. Plain sockets, no GLib: each end watches its socket (the
// UI process's link reader in link_reader.cpp and its main loop in link_write.cpp, the web
// process's main loop in webext/link_read.cpp and webext/link_write.cpp) and calls these when it
// can write or read, on that thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "shell/gtk/link_frames.h"

namespace shell::frames {

// What a write left.
enum class Sent {
  all,      // nothing waits
  waiting,  // the socket took what it could: the rest waits until it can take more
  failed,   // the socket failed (the peer is gone): nothing waits, nothing more can be written
  refused,  // the frame is longer than a frame may be: nothing of it was written or kept
};

// Capacity a buffer of a link keeps once what it held is gone: a burst's memory goes back.
inline constexpr size_t keptCapacity = size_t{1} << 20;
// The most one read of a socket asks for.
inline constexpr size_t readSize = size_t{256} << 10;

// The frames of one end on their way into its socket, in order. What the socket took is dropped
// once it is more than 1 MiB and no less than what still waits, so a link under steady load holds
// its backlog and not every frame it ever wrote, and no byte is moved more than once on average.
// Once everything is written, capacity beyond keptCapacity is given back.
class Outbox {
 public:
  bool idle() const { return at_ == bytes_.size(); }
  // Bytes held: those waiting, and those written before them that are not dropped yet.
  size_t held() const { return bytes_.size(); }
  size_t capacity() const { return bytes_.capacity(); }

  // A frame sent at once, straight from its text, when nothing waits before it (one copy, into the
  // kernel); whatever the socket does not take waits, in order.
  Sent send(int fd, const Header& h, const char* text);
  // A frame to be written by the next drain: fill(std::string&) appends its text. Nothing is kept
  // (false) when the text is longer than `limit`.
  template <class Fill>
  bool add(Kind what, uint64_t arg, Fill&& fill, uint32_t limit = maxLength);
  bool add(const Header& h, std::string_view text);
  // Writes what waits, as far as the socket takes it without waiting.
  Sent drain(int fd);
  void clear();

 private:
  std::string bytes_;
  size_t at_ = 0;  // bytes_ before this were written
};

template <class Fill>
bool Outbox::add(Kind what, uint64_t arg, Fill&& fill, uint32_t limit) {
  const size_t start = bytes_.size();
  bytes_.append(sizeof(Header), '\0');
  fill(bytes_);
  const size_t length = bytes_.size() - start - sizeof(Header);
  if (length > limit) {
    bytes_.resize(start);
    if (idle()) clear();
    return false;
  }
  const Header h{what, static_cast<uint32_t>(length), arg};
  std::memcpy(bytes_.data() + start, &h, sizeof h);
  return true;
}

// The bytes read from one end's socket, taken frame by frame. Whoever handles a frame shares the
// buffer its text lies in: a read while it is handled (from a main loop the handler runs, as a
// modal dialog does) goes into a fresh buffer, so the text stays where it is. A frame longer than
// its limit ends the link; once the long frames are taken, capacity beyond keptCapacity goes back.
class Inbox {
 public:
  explicit Inbox(uint32_t limit = maxLength) : limit_(limit) {}
  size_t capacity() const { return buf_->capacity(); }
  // The buffer the frames handed on now lie in, for a handler that keeps a text past its call:
  // while it is held, reads go into a fresh one.
  std::shared_ptr<const std::string> hold() const { return buf_; }

  // Reads what the socket has now, behind what is left of the last frame: > 0 bytes, 0 at the end
  // of the stream, -1 on an error, -2 when there is nothing to read now.
  ssize_t read(int fd);
  // Hands every whole frame read so far, in order, to take(const Header&, const char* text), which
  // returns false when the frame is one no peer sends or the link ended while it was handled.
  // False then, and for a frame longer than any may be.
  template <class Take>
  bool takeAll(Take&& take);
  void clear();

 private:
  uint32_t limit_;
  std::shared_ptr<std::string> buf_ = std::make_shared<std::string>();
  size_t at_ = 0;  // what lies before this was taken
};

template <class Take>
bool Inbox::takeAll(Take&& take) {
  for (;;) {
    const std::shared_ptr<std::string> held = buf_;
    const size_t left = held->size() - at_;
    if (left < sizeof(Header)) return true;
    Header h;
    std::memcpy(&h, held->data() + at_, sizeof h);
    if (h.length > limit_) return false;
    if (left - sizeof h < h.length) return true;
    const char* text = held->data() + at_ + sizeof h;
    at_ += sizeof h + h.length;
    if (!take(h, text)) return false;
  }
}

// Serves a readable socket: a few reads at a time, so a peer that sends without pause leaves the
// process's other work its turn, each read followed by the frames it completed. A read that did
// not fill its buffer emptied the socket, so no read follows to find it empty: the caller's wait
// reports what comes next. False once the link has ended (the peer closed it, a read failed, a
// frame was refused): the caller closes it.
template <class Take>
bool serve(int fd, Inbox& in, Take&& take) {
  for (int reads = 0; reads < 8; ++reads) {
    const ssize_t n = in.read(fd);
    if (n == -2) return true;
    if (n <= 0 || !in.takeAll(take)) return false;
    if (static_cast<size_t>(n) < readSize) return true;
  }
  return true;
}

}  // namespace shell::frames
