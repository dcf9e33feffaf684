// The progress window of an installation, as the host drives it from a background task: shown
// by the first call, updated in place, left alone by dialogs, closed by an empty text.
#include <future>

#include "harness.h"
#include "shell/desk.h"

namespace shelltest {
namespace {

GtkWidget* find(GtkWidget* w, GType type) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
  GtkWidget* found = nullptr;
  for (GList* k = kids; k && !found; k = k->next) found = find(GTK_WIDGET(k->data), type);
  g_list_free(kids);
  return found;
}

struct Shown {
  int windows = 0;  // toplevels holding a progress bar
  bool visible = false, modal = true;
  std::string title, text;
  double fraction = -1;
};

Shown progressWindows() {
  Shown s;
  onMain([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next) {
      GtkWidget* bar = find(GTK_WIDGET(w->data), GTK_TYPE_PROGRESS_BAR);
      if (!bar) continue;
      ++s.windows;
      s.visible = gtk_widget_get_visible(GTK_WIDGET(w->data));
      s.modal = gtk_window_get_modal(GTK_WINDOW(w->data));
      s.title = gtk_window_get_title(GTK_WINDOW(w->data));
      s.text = gtk_label_get_text(GTK_LABEL(find(GTK_WIDGET(w->data), GTK_TYPE_LABEL)));
      s.fraction = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar));
    }
    g_list_free(all);
  });
  return s;
}

TEST(Progress, ShownUpdatedAndClosed) {
  const std::string text = "Descargando ULVO Desk 0.12.0…";
  std::async(std::launch::async, [&] { deskProgress(text.c_str(), 250); }).get();
  Shown s = progressWindows();
  EXPECT_EQ(s.windows, 1);
  EXPECT_TRUE(s.visible);
  EXPECT_FALSE(s.modal);
  EXPECT_EQ(s.title, "ULVO Desk");
  EXPECT_EQ(s.text, text);
  EXPECT_DOUBLE_EQ(s.fraction, 0.25);

  // A message while the window is up: the window stays as it is.
  auto told = std::async(std::launch::async, [] { deskMessage("ULVO Desk", "Aviso"); });
  GtkWidget* d = nextDialog();
  ASSERT_NE(d, nullptr);
  click(d, buttonLabels(d).at(0));
  told.get();

  std::async(std::launch::async, [&] { deskProgress(text.c_str(), 1000); }).get();
  s = progressWindows();
  EXPECT_EQ(s.windows, 1) << "updated in place";
  EXPECT_DOUBLE_EQ(s.fraction, 1.0);

  std::async(std::launch::async, [] { deskProgress("", 0); }).get();
  EXPECT_EQ(progressWindows().windows, 0);
}

}  // namespace
}  // namespace shelltest
