// The delivery road (docs/architecture.md), page to host, step 4, on the link reader: the judging
// of what a page sends, frame by frame; and the stamp of what the host sends back, which any
// thread asks for. The extension announces each document of the top frame (its number and URL)
// before anything of it, and a document is counted where its announcement comes in the stream, so
// each page message is judged, and later answered, as of the document that sent it. A message is
// accepted only with a string body from a document of the console origin; the host takes a
// window's connection ops there and then (goOnLinkMessage), everything else goes to the main
// thread (link_handoff.cpp). A delivery carries the count of documents when it was asked for
// (deliveryStamp), and goes only to the document current then (link_write.cpp).
#include <atomic>
#include <string_view>
#include <utility>

#include "core/url.h"
#include "shell/desk.h"
#include "shell/gtk/link.h"
#include "shell/gtk/shell.h"

namespace shell {
namespace {

using frames::Header;
using frames::Kind;

// Documents announced by all pages so far. A delivery stamped with a smaller count was asked for
// before its page's current document was known, so it was meant for an earlier one.
std::atomic<uint64_t> documents{0};

// While the main thread handles a page message, the window that sent it and the count as it was
// when the message was read: what the host answers that window then is meant for the document
// that sent it, even when the link has read the announcement of a newer one meanwhile. What it
// sends another window meanwhile (a viewer's close updates the main window's sessions) is meant
// for that window's document of now. 0: none is handled.
thread_local int32_t handlingID = 0;
thread_local uint64_t handlingStamp = 0;

}  // namespace

bool take(Link& l, const Header& h, const char* text, std::vector<Read>& got) {
  switch (h.what) {
    case Kind::document: {
      const bool console = core::sameOrigin(std::string_view(text, h.length), st().origin);
      std::lock_guard lock(pagesLock());
      if (h.arg != l.number || l.known == 0) {
        l.number = h.arg;
        l.known = documents.fetch_add(1) + 1;
      }
      l.console = console;
      return true;
    }
    case Kind::post:
      // The text ends with its NUL, so it is handed on as it lies in the buffer.
      if (h.length == 0 || text[h.length - 1] != '\0') return false;
      if (h.arg != 1 || !l.console || goOnLinkMessage(l.id, text)) return true;
      got.push_back(postRead(l, text, h.length, documents.load()));
      return true;
    case Kind::synced: got.push_back(Read{Read::synced, nullptr, nullptr, 0}); return true;
    default: return false;
  }
}

AnsweringAsOf::AnsweringAsOf(int32_t id, uint64_t stamp)
    : wasID_(std::exchange(handlingID, id)), was_(std::exchange(handlingStamp, stamp)) {}
AnsweringAsOf::~AnsweringAsOf() {
  handlingID = wasID_;
  handlingStamp = was_;
}

uint64_t deliveryStamp(int32_t id) { return handlingStamp && id == handlingID ? handlingStamp : documents.load(); }

}  // namespace shell
