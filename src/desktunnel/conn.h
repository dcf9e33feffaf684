// The inside of a tunnel: its listening socket and one carried connection with its send credits,
// its two one-shot latches and the writer's queue.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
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

// A TCP listener on 127.0.0.1. Its descriptor is closed only when the last holder lets go, so
// accepting and stopping never meet a reused descriptor; stop() wakes a blocked accept by shutting
// the socket down, which also makes the system refuse new connections at once. It holds its places
// in the descriptor budget as long as its descriptor.
struct Listener {
  static core::Result<std::shared_ptr<Listener>> listenLoopback();

  int port() const { return port_; }
  // The next connection (close-on-exec); an empty one once the listener is stopped or accepting
  // fails.
  core::UniqueFd accept();
  void stop();

 private:
  Listener(core::UniqueFd fd, int port, core::BudgetToken slot)
      : slot_(std::move(slot)), fd_(std::move(fd)), port_(port) {}
  core::BudgetToken slot_;
  const core::UniqueFd fd_;
  const int port_;
  std::atomic<bool> stopped_{false};
};

// One accepted local connection. Its socket is closed when the last task lets go of it; "closing"
// it earlier means shutting it down, which wakes a reader or writer blocked on it. Its place in
// the descriptor budget goes with the socket.
struct conn {
  conn(std::string id, std::shared_ptr<Tunnel> t, core::UniqueFd fd, core::BudgetToken slot)
      : id(std::move(id)), t(std::move(t)), slot(std::move(slot)), c(std::move(fd)) {}
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  const std::string id;
  const std::shared_ptr<Tunnel> t;  // the tunnel that accepted it
  core::BudgetToken slot;
  const core::UniqueFd c;  // the accepted socket

  // What the local program sent: the bytes read into buf, 0 at its end, -1 on an error.
  ssize_t receive(char* buf, size_t n) const;
  // What it has sent so far, read without waiting: the bytes read, or 0 when there are none now,
  // or its end or an error came first (which the reader then finds).
  size_t receiveNow(char* buf, size_t n) const;
  // Sends the whole chunk; false once the socket fails (a shut-down socket included).
  bool sendAll(std::string_view bytes) const;
  // Sends what the socket takes now without waiting: the bytes taken (0 when it takes none), -1
  // once it fails.
  ssize_t sendNow(std::string_view bytes) const;
  void shutdown() const;

  // The reader's signals, under their own lock: the send credits, the two latches that are only
  // ever opened, each once: ready (the page's side is ready, and what came before it is posted)
  // and done (the connection ended), and the hand-over of the "tcp-close" to whoever is posting a
  // chunk as the connection ends.
  std::mutex smu;
  std::condition_variable scond;
  int credits = sendCredits;
  bool answered = false;  // the page's first "tcp-ready" came
  bool ready = false;
  bool done = false;
  bool posting = false;    // a chunk is being posted
  bool closeOwed = false;  // the connection ended meanwhile: its poster posts the "tcp-close"

  // True for the page's first "tcp-ready" only, while the connection goes on.
  bool firstAnswer();
  // Waits for ready or done; true when ready came first.
  bool waitReady();
  // Takes one credit, waiting for it, and marks the chunk's post as begun; false when done came
  // first, and then nothing may be posted.
  bool beginPost();
  // Marks the chunk's post as ended; true when the connection ended meanwhile and its
  // "tcp-close" is now the poster's to post.
  bool endPost();
  // After openDone, for an ending the page is told of: true when a chunk is being posted (by the
  // reader, or by the first ready answer), whose poster then posts the "tcp-close" after it; false
  // when the caller posts it, no chunk can follow.
  bool leaveCloseToPoster();
  // Adds one credit; credits above the window are dropped.
  void giveCredit();
  void openReady();
  void openDone();

  // The writer's queue of page bytes, oldest first, under qmu.
  std::mutex qmu;
  std::condition_variable qcond;
  std::deque<std::string> queue;
  size_t queued = 0;  // bytes in queue
  bool closed = false;
  bool sending = false;  // the writer, or Data on the page's behalf, is sending outside the lock

  // Data may send at once only while nothing is queued or being sent, so the bytes keep their
  // order: true when it may (it then sends, and ends with endDirectSend).
  bool beginDirectSend();
  void endDirectSend();

  std::atomic<bool> ended{false};  // closeConn has run
};

}  // namespace desktunnel
