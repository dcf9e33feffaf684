// The page's record of its link with the UI process (shell/gtk/link_frames.h), which the files of
// the link's steps in the web process share: link_open.cpp asks for the link and ends it,
// link_write.cpp writes the page's frames into it, link_read.cpp reads the UI process's, and
// current_document.cpp announces each document of the top frame. Everything here runs on the web
// process's main thread.
#pragma once

#include <glib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/gtk/link_frames.h"
#include "shell/gtk/link_io.h"
#include "shell/gtk/webext/extension.h"

namespace webext {

struct Link {
  guint64 pageID = 0;
  WebKitWebPage* page = nullptr;
  int fd = -1;
  guint reading = 0;
  guint writing = 0;
  bool asking = false;
  bool refused = false;    // the UI process gave no link: what this document sends goes nowhere
  bool announced = false;  // the current document was announced to the link there is or comes
  shell::frames::Inbox in;
  shell::frames::Outbox out;  // what the socket did not take yet, or what waits for the link
  // The current document of the top frame: the engine's object (held weakly, so a new document
  // is never taken for an old one at the same address), its number and its URL.
  GWeakRef document;
  uint64_t number = 0;
  std::string url;  // as the engine gave it
  bool console = false;
};

// link_open.cpp: the link of a page (null when the page is not watched); asking for it again, once
// a new document needs one; ending it (the UI process or the socket is gone).
Link* linkOf(WebKitWebPage* page);
void ask(Link& l);
void closeLink(Link& l);

// link_write.cpp: a frame of the page, written now or kept in order until the link is there; what
// a write left, handled (what the socket did not take waits until it can take more).
void sendFrame(Link& l, shell::frames::Kind what, uint64_t arg, std::string_view text);
void wrote(Link& l, shell::frames::Sent s);

// link_read.cpp: reads what the UI process sends over the link, from the main loop, until it ends.
void readLink(Link& l);

}  // namespace webext
