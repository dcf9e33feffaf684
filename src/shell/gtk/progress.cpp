// The progress window of an installation: a small window, not modal, with a line of text above a
// bar. It is none of the registered windows, so it never counts as the main window or a viewer.
#include <algorithm>
#include <string>

#include "shell/desk.h"
#include "shell/gtk/main_queue.h"
#include "shell/gtk/shell.h"

namespace shell {
namespace {

struct Progress {
  GtkWidget* window = nullptr;
  GtkWidget* label = nullptr;
  GtkWidget* bar = nullptr;
  bool dismissed = false;  // the user closed it: updates leave it closed until the host closes it
};

Progress& progress() {
  static Progress p;
  return p;
}

gboolean onDelete(GtkWidget* w, GdkEvent*, gpointer) {
  gtk_widget_hide(w);
  progress().dismissed = true;
  return TRUE;
}

void build(Progress& p) {
  p.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(p.window);
  gtk_window_set_title(w, "ULVO Desk");
  // Its title is the dialogs' title too; the role tells it apart where X11 window roles exist.
  gtk_window_set_role(w, "ulvo-desk-progreso");
  gtk_window_set_resizable(w, FALSE);
  gtk_window_set_default_size(w, 380, -1);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_DIALOG);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(box), 18);
  p.label = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(p.label), 0);
  p.bar = gtk_progress_bar_new();
  gtk_box_pack_start(GTK_BOX(box), p.label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), p.bar, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(p.window), box);
  g_signal_connect(p.window, "delete-event", G_CALLBACK(onDelete), nullptr);
  gtk_widget_show_all(p.window);
}

void update(const std::string& text, int32_t permille) {
  Progress& p = progress();
  if (text.empty()) {
    if (p.window) gtk_widget_destroy(p.window);
    p = Progress{};
    return;
  }
  if (p.dismissed) return;
  if (!p.window) build(p);
  gtk_label_set_text(GTK_LABEL(p.label), text.c_str());
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(p.bar), std::clamp(permille, 0, 1000) / 1000.0);
}

}  // namespace
}  // namespace shell

extern "C" void deskProgress(const char* text, int32_t permille) {
  shell::queue([t = shell::text(text), permille] {
    shell::assertMainThread();
    shell::update(t, permille);
  });
}
