// The menu bar of every window: its entries, their keys, and which of them reach the host.
#include "build_settings.h"
#include "harness.h"
#include "shell/desk.h"
#include "shell/gtk/shell.h"

namespace shelltest {
namespace {

// "Menu: entry, entry, ..." for every menu of the window's menu bar, as the widgets show them.
std::vector<std::string> menuBar(int32_t id) {
  std::vector<std::string> out;
  onMain([&] {
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(windowOf(id)));
    GList* kids = gtk_container_get_children(GTK_CONTAINER(box));
    GtkWidget* bar = GTK_WIDGET(kids->data);
    g_list_free(kids);
    GList* menus = gtk_container_get_children(GTK_CONTAINER(bar));
    for (GList* m = menus; m; m = m->next) {
      std::string line = std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(m->data))) + ":";
      GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(m->data));
      GList* items = gtk_container_get_children(GTK_CONTAINER(sub));
      for (GList* i = items; i; i = i->next)
        if (!GTK_IS_SEPARATOR_MENU_ITEM(i->data) && gtk_widget_get_visible(GTK_WIDGET(i->data)))
          line += std::string(" ") + gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)) + ";";
      g_list_free(items);
      out.push_back(line);
    }
    g_list_free(menus);
  });
  return out;
}

TEST(Menus, EntriesKeysAndCodes) {
  clearMenuCodes();
  int32_t id = openPage("/menus", "");
  deskSetTitle(id, "ULVO · Sesión");
  auto bar = menuBar(id);
  ASSERT_EQ(bar.size(), 3u);
  EXPECT_EQ(bar[0],
            "ULVO Desk: Acerca de ULVO Desk; Configuración…; Buscar actualizaciones…; Ocultar ULVO Desk; "
            "Cerrar ULVO Desk;");
  EXPECT_EQ(bar[1], "Edición: Deshacer; Rehacer; Cortar; Copiar; Pegar; Seleccionar todo;");
  // Then the open windows by title.
  EXPECT_TRUE(bar[2].starts_with("Ventana: Cerrar ventana; Minimizar; Zoom; Abrir ULVO Desk;")) << bar[2];
  EXPECT_TRUE(bar[2].ends_with(" ULVO · Sesión;")) << bar[2];

  // Only the entries with a code reach the host; the editing keys go to the page. Keys act in
  // order, so once the last one's code came, every earlier key has had its turn.
  const struct {
    guint key;
    GdkModifierType mods;
  } keys[] = {
      {GDK_KEY_c, GDK_CONTROL_MASK},
      {GDK_KEY_q, GDK_CONTROL_MASK},
      {GDK_KEY_a, GDK_CONTROL_MASK},
      {GDK_KEY_comma, GDK_CONTROL_MASK},
      {GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)},
      {GDK_KEY_h, GDK_CONTROL_MASK},
      {GDK_KEY_q, GDK_MOD1_MASK},
      {GDK_KEY_0, GDK_CONTROL_MASK},
  };
  for (const auto& k : keys) pressKey(id, k.key, k.mods);
  EXPECT_TRUE(waitMenuCode(1));
  EXPECT_EQ(menuCodes(), (std::vector<int32_t>{3, 2, 1}));
  EXPECT_FALSE(wasClosed(id));
}

// The editing keys run the web view's own commands: select all, copy, then paste into a field.
TEST(Menus, EditingKeysRunThePagesCommands) {
  int32_t id = openPage("/edit",
                        "<p id='p'>texto copiado</p><textarea id='t'></textarea>"
                        "<script>var t = document.getElementById('t');"
                        "t.addEventListener('input', function () { chrome.webview.postMessage('pegado ' + t.value); });"
                        "document.addEventListener('copy', function () {"
                        " setTimeout(function () { chrome.webview.postMessage('copiado'); }); });"
                        "</script>");
  pressKey(id, GDK_KEY_a, GDK_CONTROL_MASK);
  pressKey(id, GDK_KEY_c, GDK_CONTROL_MASK);
  // Posted once the copy is done, so the clipboard already holds what it copied.
  expectMessage(id, "copiado");
  eval(id, "chrome.webview.postMessage(String(window.getSelection()).trim())");
  expectMessage(id, "texto copiado");
  std::string held;
  onMain([&] {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    held = text ? text : "";
    g_free(text);
  });
  EXPECT_NE(held.find("texto copiado"), std::string::npos) << held;
  eval(id, "t.focus()");
  pressKey(id, GDK_KEY_v, GDK_CONTROL_MASK);
  std::string pasted = nextMessage(id);
  EXPECT_NE(pasted.find("pegado texto copiado"), std::string::npos) << pasted;
}

// "Acerca de ULVO Desk" shows the name, the version and the icon, which the program carries: no
// icon is installed in this HOME.
TEST(Menus, AboutShowsTheNameTheVersionAndTheIcon) {
  openPage("/about", "");
  onMain([] { g_action_group_activate_action(G_ACTION_GROUP(shell::st().app), "about", nullptr); });
  GtkWidget* dialog = nextDialog();
  ASSERT_TRUE(GTK_IS_ABOUT_DIALOG(dialog));
  onMain([&] {
    GtkAboutDialog* about = GTK_ABOUT_DIALOG(dialog);
    EXPECT_STREQ(gtk_about_dialog_get_program_name(about), "ULVO Desk");
    EXPECT_STREQ(gtk_about_dialog_get_version(about), build::version);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(about)), "Acerca de ULVO Desk");
    GdkPixbuf* logo = gtk_about_dialog_get_logo(about);
    ASSERT_TRUE(logo) << "no icon: the dialog shows the missing-image placeholder";
    EXPECT_EQ(gdk_pixbuf_get_width(logo), 128);
    EXPECT_TRUE(gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), build::bundleID));
    gtk_widget_destroy(dialog);
  });
}

}  // namespace
}  // namespace shelltest
