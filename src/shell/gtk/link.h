// The UI process's record of each page's link with the web process extension (link_frames.h),
// which the files of the link's steps share: link_open.cpp makes and ends it (main thread),
// link_write.cpp writes deliveries and syncs into it (any thread, under pagesLock),
// link_reader.cpp reads it (the link reader thread), link_judging.cpp judges each frame read by
// the document that sent it (link reader), and link_handoff.cpp hands what the main thread must
// handle over to it.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "shell/gtk/link_frames.h"
#include "shell/gtk/link_io.h"

namespace shell {

// What the link read for the main thread, in the order read.
struct Read {
  enum Kind { post, synced, ended } kind;
  std::shared_ptr<const std::string> buffer;  // where the text lies
  const char* text = nullptr;
  uint64_t stamp = 0;
  size_t cost = sizeof(Read);  // the memory it keeps while it waits, its text's buffer too
};

struct Link {
  int32_t id = 0;
  // Closed when the link goes, which the reading thread and the main thread both hold; until
  // then an ended link is only shut down, so neither meets a reused descriptor.
  core::UniqueFd fd;
  guint writing = 0;
  // What was read (on the reading thread), and the frames the socket did not take yet.
  frames::Inbox in{frames::maxPostLength};
  frames::Outbox out;
  // Written on the reading thread under pagesLock (which writers hold), read there without it.
  uint64_t number = 0;   // the page's number of its current document
  uint64_t known = 0;    // the count of documents once it was announced; 0: none yet
  bool console = false;  // its URL is of the console origin
  // Under pagesLock.
  bool syncing = false;
  bool broken = false;  // a write failed: the page is going, nothing more is written
  bool closed = false;  // the link is gone: nothing more is read, written or handled
  // What the reading thread left for the main thread, under its own lock, with the memory it keeps
  // and whether the link is out of the reading thread's epoll set (ep) for it.
  std::mutex readMu;
  std::deque<Read> reads;
  size_t waiting = 0;
  bool paused = false;
  int ep = -1;
};

// link_open.cpp: the open link of each window's page, under pagesLock. closeLink, on the main
// thread without pagesLock, ends one: nothing more is read, written or handled.
std::map<int32_t, std::shared_ptr<Link>>& links();
void closeLink(const std::shared_ptr<Link>& l);

// link_reader.cpp: has the link reader read the link until it ends.
void readLink(const std::shared_ptr<Link>& l);

// link_judging.cpp: one frame from the page, on the link reader; false when it is one no extension
// sends. What the main thread must handle is added to `got`.
bool take(Link& l, const frames::Header& h, const char* text, std::vector<Read>& got);
// While one lives, on the main thread, what the host answers to window `id` is stamped as of
// `stamp`, the count of documents when the page message it handles was read from that window.
// Deliveries to other windows are stamped as of now.
class AnsweringAsOf {
 public:
  AnsweringAsOf(int32_t id, uint64_t stamp);
  ~AnsweringAsOf();
  AnsweringAsOf(const AnsweringAsOf&) = delete;
  AnsweringAsOf& operator=(const AnsweringAsOf&) = delete;

 private:
  int32_t wasID_;
  uint64_t was_;
};

// link_handoff.cpp: a page message for the main thread, read as of `stamp`, and the reads of one
// pass of the link reader left for the main thread (`open`: the link has not ended).
Read postRead(Link& l, const char* text, uint32_t length, uint64_t stamp);
void forMain(const std::shared_ptr<Link>& l, std::vector<Read>& got, bool open);

}  // namespace shell
