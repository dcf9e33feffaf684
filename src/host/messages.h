// One decoded page message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

// Every op reads only the fields it needs; a field whose key was absent or null stays empty.
struct pageMsg {
  std::string Op;            // "op": selects the handler
  std::string URL;           // "url": "open"
  std::string ID;            // "id": session, transfer, tunnel or connection id
  std::string Text;          // "text": "title"
  std::string Name;          // "name": "save-begin", "tunnel-open"
  int64_t Size = 0;          // "size": "save-begin"
  core::json::TextRef Data;  // "data": base64 of "save-chunk" and "tcp-data", read in place
  std::string Path;          // "path": "reveal"
  std::string Kind;          // "kind": "save-begin", "tunnel-open"
  int64_t Port = 0;          // "port": "tunnel-open"
  std::string User;          // "user": "tunnel-open"
};

// Decodes one page message by the strict reader's rules; any error drops the whole message. The
// message refers to `text` (see Data) and must not outlive it.
core::Result<pageMsg> decodePageMsg(std::string_view text);
