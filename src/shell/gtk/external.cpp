// Handing a link or a folder to the default handler, without waiting for it.
#include <glib.h>

#include <cstdio>

#include "core/process.h"
#include "shell/gtk/opener.h"
#include "shell/gtk/shell.h"

namespace shell {
namespace {

void reaped(GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }

}  // namespace

void openExternally(const std::string& target) {
  assertMainThread();
  auto pid = core::startDetached({opener, target});
  if (!pid) {
    std::fprintf(stderr, "ULVO Desk: %s\n", pid.error().text().c_str());
    return;
  }
  // The main loop reaps the child when it ends, so no zombie is left behind.
  g_child_watch_add(*pid, reaped, nullptr);
}

}  // namespace shell
