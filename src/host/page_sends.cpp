// The delivery road (docs/architecture.md), host to page, step 1, on the caller's thread: the
// host's three ways to a page. Scripts go to the shell's deskEval and the texts of deliveries
// (bridge.h) to its deskDeliver (shell/gtk/page_channel.cpp). The main thread's answers go behind
// the window's answers still held (transfers/answers.h); those of a tunnel's threads (its I/O
// loop, its request queue, the link reader) go straight to the shell.
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/task.h"
#include "host/bridge.h"
#include "host/host.h"
#include "shell/desk.h"

void host::eval(int32_t id, const std::string& script) const {
  // Other threads' scripts have no order with the main thread's to keep.
  if (core::onMainThread()) answers.eval(id, script);
  else deskEval(id, script.c_str());
}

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
