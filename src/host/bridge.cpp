// The delivery road (docs/architecture.md), host to page, step 1, on the caller's thread: the
// texts the host sends pages, the JSON texts of deliveries to __ulvoDeskDeliver and the scripts
// of named page calls. page_sends.cpp hands them to the shell.
#include "host/bridge.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/base64.h"
#include "core/json.h"

std::string jsString(std::string_view text) { return core::json::stringLiteral(text); }

// Escaping goes character by character, so the text can be written in three pieces: what comes
// before the base64, the base64 as it is (none of its characters is escaped), and what comes after.
OwnedText dataText(std::string_view conn, std::string_view bytes) {
  const std::string head = "{\"conn\":" + core::json::stringLiteral(conn) + ",\"data\":\"";
  constexpr std::string_view tail = "\",\"t\":\"tcp-data\"}";
  OwnedText t = OwnedText::withSize(head.size() + core::base64::encodedSize(bytes.size()) + tail.size());
  char* o = t.text.get();
  std::memcpy(o, head.data(), head.size());
  o += head.size();
  o += core::base64::encodeInto(o, bytes);
  std::memcpy(o, tail.data(), tail.size());
  return t;
}

OwnedText OwnedText::withSize(size_t size) {
  OwnedText t;
  t.text.reset(static_cast<char*>(std::malloc(size + 1)));
  if (!t.text) throw std::bad_alloc();
  t.text.get()[size] = '\0';
  t.size = size;
  return t;
}

namespace pageScript {

std::string version(std::string_view v) {
  return "window.ulvoDeskVersion && ulvoDeskVersion(" + jsString(v) + ", 'linux')";
}

std::string saved(std::string_view id, std::string_view path) {
  return "window.ulvoDeskSaved && ulvoDeskSaved(" + jsString(id) + ", " + jsString(path) + ", '')";
}

std::string saveFailed(std::string_view id, std::string_view error) {
  return "window.ulvoDeskSaved && ulvoDeskSaved(" + jsString(id) + ", '', " + jsString(error) + ")";
}

std::string end() { return "window.ulvoDeskEnd && ulvoDeskEnd()"; }

}  // namespace pageScript
