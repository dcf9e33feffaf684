// The op table of page messages, and the dispatch of a window's message to its op. Anything that
// cannot be used is dropped silently.
#include <cassert>
#include <string_view>
#include <unordered_map>

#include "build_settings.h"
#include "core/paths.h"
#include "core/task.h"
#include "core/url.h"
#include "host/bridge.h"
#include "host/host.h"
#include "shell/desk.h"

namespace {

using OpHandler = void (*)(host&, int32_t win, const pageMsg&);

// A viewer may only be opened on a page of the console origin, written as the origin is, byte for
// byte.
void opOpen(host& h, int32_t, const pageMsg& m) {
  if (core::isPageOf(m.URL, h.consoleOrigin)) h.openViewer(m.ID, m.URL);
}

void opClose(host&, int32_t win, const pageMsg&) { deskCloseWindow(win); }

void opTitle(host&, int32_t win, const pageMsg& m) {
  const std::string title = m.Text.substr(0, m.Text.find('\0'));
  deskSetTitle(win, title.c_str());
}

// Only files saved in this run may be revealed, so a page cannot open arbitrary paths.
void opReveal(host& h, int32_t, const pageMsg& m) {
  const std::string path = core::cleanPath(m.Path);
  if (h.transfers.saved.contains(path)) deskReveal(path.c_str());
}

void opVersion(host& h, int32_t win, const pageMsg&) { h.eval(win, pageScript::version(build::version)); }

// Only the exact word makes a recording; "Recording" is an ordinary file.
void opSaveBegin(host& h, int32_t, const pageMsg& m) {
  h.transfers.saveBegin(m.ID, m.Name, m.Kind == "recording", m.Size);
}

void opSaveChunk(host& h, int32_t win, const pageMsg& m) { h.transfers.saveChunk(win, m.ID, m.Data); }

void opSaveEnd(host& h, int32_t win, const pageMsg& m) { h.transfers.saveEnd(win, m.ID); }

void opSaveAbort(host& h, int32_t, const pageMsg& m) { h.transfers.saveAbort(m.ID); }

void opAttention(host&, int32_t, const pageMsg&) { deskAttention(); }

void opCheckUpdate(host& h, int32_t, const pageMsg&) { h.upd.startPageCheck(); }

const std::unordered_map<std::string_view, OpHandler>& opTable() {
  static const std::unordered_map<std::string_view, OpHandler> table = {
      {"open", opOpen},
      {"close", opClose},
      {"title", opTitle},
      {"reveal", opReveal},
      {"version", opVersion},
      {"save-begin", opSaveBegin},
      {"save-chunk", opSaveChunk},
      {"save-end", opSaveEnd},
      {"save-abort", opSaveAbort},
      {"attention", opAttention},
      {"check-update", opCheckUpdate},
  };
  return table;
}

}  // namespace

void host::onMessage(int32_t id, std::string_view text) {
  assert(core::onMainThread());
  auto w = wins.find(id);
  if (w == wins.end()) return;
  auto m = decodePageMsg(text);
  if (!m) return;
  // Viewer pages speak the tunnel ops too; the main window's tunnel ops match no row below.
  if (w->second.viewer && tunnels.onMessage(w->second, *m)) return;
  const auto& table = opTable();
  if (auto op = table.find(m->Op); op != table.end()) op->second(*this, id, *m);
}
