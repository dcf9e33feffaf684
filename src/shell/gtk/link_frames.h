// The frames of the link between the UI process and the web process extension: one stream socket
// pair per page, whose extension end the UI process hands over once, in its answer to the user
// message "ulvo-link" the extension sends when its page is created. Deliveries and page messages
// then travel as frames over the socket, in order, with no copy into fresh shared memory and no
// hop through the engine's own message threads. Both ends run on one machine, so a header is
// written as it lies in memory.
#pragma once

#include <cstdint>

namespace shell::frames {

// The user message that asks for a link, and the name of the answer that carries its socket.
inline constexpr const char* askLink = "ulvo-link";

enum class Kind : uint32_t {
  // UI process to page.
  deliver = 1,  // a text for __ulvoDeskDeliver; arg: the number of the document it is meant for
  sync = 2,     // answered with `synced` once everything sent before it has run
  // Page to UI process.
  document = 3,  // the top frame's document: arg its number, which changes with each new document;
                 // the text its URL as the engine knows it; sent again when the URL changes
  post = 4,      // a value posted through the handler: arg 1 when it was a string; the text its
                 // UTF-8 followed by a NUL (which the length counts)
  synced = 5,
};

struct Header {
  Kind what;
  uint32_t length;  // bytes of text after the header
  uint64_t arg;
};
static_assert(sizeof(Header) == 16);

// A frame longer than this is a broken peer: the link ends.
inline constexpr uint32_t maxLength = 1u << 30;
// The longest page message the UI process takes from a page, far beyond any the console sends (a
// chunk of a file or of a tunnel is a few tens of KiB): a longer post is refused where it is made,
// and a frame from the web process longer than this ends the link.
inline constexpr uint32_t maxPostLength = 64u << 20;

}  // namespace shell::frames
