// The inside of a tunnel: its listening socket and one carried connection with its send credits,
// its two one-shot latches, the page's queue for the local socket and what the manager's I/O loop
// watches it for.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/budget.h"
#include "core/error.h"
#include "core/unique_fd.h"
#include "desktunnel/manager.h"

namespace desktunnel {

// A non-blocking TCP listener on 127.0.0.1, watched by its manager's I/O loop. Its descriptor is
// closed only when the last holder lets go, so accepting and stopping never meet a reused
// descriptor; stop() shuts the socket down, which wakes the loop and makes the system refuse new
// connections at once. It holds its places in the descriptor budget as long as its descriptor.
struct Listener {
  static core::Result<std::shared_ptr<Listener>> listenLoopback();

  int port() const { return port_; }
  int fd() const { return fd_.get(); }
  // The next waiting connection (close-on-exec, non-blocking), or none with the reason in *err:
  // EAGAIN when none waits now.
  core::UniqueFd accept(int* err);
  void stop();
  bool stopped() const { return stopped_.load(); }

  // The loop's own, touched on its thread only: whether a refusal for want of descriptors was
  // logged since the last connection admitted.
  bool refusing = false;

 private:
  Listener(core::UniqueFd fd, int port, core::BudgetToken slot)
      : slot_(std::move(slot)), fd_(std::move(fd)), port_(port) {}
  core::BudgetToken slot_;
  const core::UniqueFd fd_;
  const int port_;
  std::atomic<bool> stopped_{false};
};

// One accepted local connection. Its socket is closed when the last holder lets go of it (the
// loop, the manager's table, an operation under way); "closing" it earlier means shutting it
// down. Its place in the descriptor budget goes with the socket.
struct conn {
  conn(std::string id, uint64_t key, std::shared_ptr<Tunnel> t, core::UniqueFd fd, core::BudgetToken slot)
      : id(std::move(id)), key(key), t(std::move(t)), slot(std::move(slot)), c(std::move(fd)) {}
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  const std::string id;
  const uint64_t key;               // in the loop's set
  const std::shared_ptr<Tunnel> t;  // the tunnel that accepted it
  core::BudgetToken slot;
  const core::UniqueFd c;  // the accepted socket, non-blocking

  // What the local program sent, read without waiting: the bytes read, 0 at its end, -1 on an
  // error, -2 when there is nothing to read now.
  ssize_t receiveNow(char* buf, size_t n) const;
  // Sends what the socket takes now without waiting: the bytes taken (0 when it takes none), -1
  // once it fails.
  ssize_t sendNow(std::string_view bytes) const;
  void shutdown() const;

  // Everything below is under mu, which is never held together with the manager's lock.
  std::mutex mu;

  // Host to page. The sizes of the chunks posted and not yet acknowledged, oldest first: their
  // count is what the 16 credits leave, the bytes are counted in the window's in-flight bytes.
  std::array<uint32_t, sendCredits> unacked{};
  int unackedFrom = 0, unackedCount = 0;
  bool answered = false;   // the page's first "tcp-ready" came
  bool ready = false;      // ... and what the local program sent before it is posted
  bool done = false;       // the connection ended
  bool posting = false;    // a chunk, or the "tcp-open", is being posted
  bool closeOwed = false;  // the connection ended meanwhile: its poster posts the "tcp-close"
  bool endSeen = false;    // the program's end came while bytes before it wait for a credit
  bool parked = false;     // the window's in-flight bytes are at their bound: no reading
  bool announced = false;  // its "tcp-open" is posted or being posted: so will its close be
  // One thread at a time reads the socket and posts what it read, in that order: the loop, or the
  // thread that brings a credit back to a starved connection. It holds this until its chunk is
  // posted, so the chunks reach the page in the order they were read.
  bool reading = false;
  // The last read filled a chunk with the last credit, so more likely waits: the thread that
  // brings a credit back reads it itself, sparing the loop a wake-up and its watch two changes.
  bool starved = false;

  // Page to host: the chunks for the local socket, oldest first, with what of the first one was
  // sent already.
  std::deque<std::string> queue;
  size_t frontSent = 0;
  size_t queued = 0;  // bytes in queue not yet sent
  bool closed = false;
  bool drop = false;     // ended from the host's side: what the page queued is not written
  bool sending = false;  // the loop, or Data on the page's behalf, is sending outside the lock

  // How the loop watches the socket.
  bool watched = false;  // in the loop's set
  uint32_t armed = 0;    // the events asked for

  std::atomic<bool> ended{false};  // closeConn has run

  int credits() const { return sendCredits - unackedCount; }
  // Takes one credit for a chunk of n bytes, counts them in the window's in-flight bytes and marks
  // its post as begun; false when the connection ended or no credit is left, and then nothing may
  // be posted.
  bool beginPost(uint32_t n, std::atomic<size_t>& inFlight);
  // Marks the chunk's (or the announcement's) post as ended; true when the connection ended
  // meanwhile and its "tcp-close" is now the poster's to post, which only one poster is told.
  bool endPost();
  bool endPostUnderLock();  // the same, with mu held
  // Takes the reading token; false when another thread holds it or nothing may be read now (no
  // ready answer yet, the connection ended, no credit, parked).
  bool beginRead();
  // Gives the reading token back, `filled` when the read filled a whole chunk, and has the loop
  // watch what the connection needs now.
  void endRead(bool filled, int ep);
  // Gives the oldest credit back: the bytes of its chunk, 0 when none was out (credits above the
  // window are dropped).
  uint32_t giveCredit();
  // The bytes of every chunk still out, which the page will never acknowledge once it ended.
  size_t takeUnacked();
  // The events the loop should wait for now, and asks for them when they changed. `ep` is the
  // loop's epoll set.
  uint32_t wanted() const;
  void rearm(int ep);
};

}  // namespace desktunnel
