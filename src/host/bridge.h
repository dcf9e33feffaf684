// The host-to-page direction of the bridge: the string literal of its scripts, the one-pass text of
// tunnel data, and the named calls of page functions, all built here so every text has one shape.
// The texts of other deliveries are core::json::objectText's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/unique_handle.h"

// The JSON string literal of a text; every text the host puts into a script goes through it.
std::string jsString(std::string_view text);

// A NUL-terminated text in a buffer from malloc, the form in which the shell takes a delivery over
// (deskDeliver) instead of copying it.
struct OwnedText {
  core::UniqueText text;
  size_t size = 0;  // bytes before the NUL
  std::string_view view() const { return {text.get(), size}; }

  // Room for `size` bytes and the NUL after them, which is written; the bytes are the caller's to
  // fill. Throws std::bad_alloc when there is no memory for it.
  static OwnedText withSize(size_t size);
};

// The JSON text of {"conn": conn, "data": base64 of the bytes, "t": "tcp-data"}, the same text as
// core::json::objectText of that object, written in one pass: a base64 text needs no escaping, so it goes
// straight from the bytes into the text.
OwnedText dataText(std::string_view conn, std::string_view bytes);

// Scripts run in one window's page. A page without the function ignores the call.
namespace pageScript {
std::string version(std::string_view version);
std::string saved(std::string_view transferID, std::string_view path);
std::string saveFailed(std::string_view transferID, std::string_view error);
std::string end();
}  // namespace pageScript
