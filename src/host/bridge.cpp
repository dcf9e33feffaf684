// The delivery road (docs/architecture.md), host to page, step 1, on the caller's thread: what
// the host sends pages, the JSON texts of deliveries to __ulvoDeskDeliver, which postTo and
// postData hand to the shell's deskDeliver (shell/gtk/page_channel.cpp), and the scripts of named
// page calls, which host::eval hands to deskEval. The main thread's answers go behind the window's
// answers still held (answers.h), those of a tunnel's threads (its I/O loop, its request queue,
// the link reader) straight to the shell.
#include "host/bridge.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/base64.h"
#include "core/json.h"
#include "core/task.h"
#include "host/host.h"
#include "shell/desk.h"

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

// Deliveries go to the shell as texts, not scripts: the page's __ulvoDeskDeliver is called with
// the text itself, and no script literal of it has to be written here or parsed in the page.
void host::postTo(int32_t id, const nlohmann::json& obj) const {
  const std::string text = core::json::objectText(obj);
  if (text.empty()) return;
  OwnedText copy = OwnedText::withSize(text.size());
  std::memcpy(copy.text.get(), text.data(), text.size());
  if (core::onMainThread()) answers.deliver(id, std::move(copy));
  else deskDeliver(id, copy.text.release(), copy.size);
}

void host::postData(int32_t id, std::string_view conn, std::string_view bytes) const {
  OwnedText text = dataText(conn, bytes);
  deskDeliver(id, text.text.release(), text.size);
}
