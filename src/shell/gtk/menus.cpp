// The menu bar, shown in every window: the application menu, "Edición" and "Ventana". Entries
// with a menu code go to the host through app.menu(code); the others act on the window whose
// menu bar or key they came from. Key equivalents use Ctrl where macOS uses Command, with Shift
// for an upper-case key.
#include <string>

#include "build_settings.h"
#include "shell/desk.h"
#include "shell/gtk/shell.h"

namespace shell {
namespace {

// A menu label is read with mnemonics; a window title must show its underscores.
std::string menuLabel(const std::string& title) {
  std::string out;
  for (char c : title) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

void append(GMenu* menu, const char* label, const char* action) { g_menu_append(menu, label, action); }

// An entry whose action takes an integer target: a menu code, a window id.
void appendWithTarget(GMenu* menu, const std::string& label, const char* action, int32_t target) {
  GMenuItem* item = g_menu_item_new(label.c_str(), nullptr);
  g_menu_item_set_action_and_target_value(item, action, g_variant_new_int32(target));
  g_menu_append_item(menu, item);
  g_object_unref(item);
}

// An entry that sends its menu code to the host.
void append(GMenu* menu, const std::string& label, deskMenuCode code) {
  appendWithTarget(menu, label, "app.menu", code);
}

// The detailed name of the code's action ("app.menu(2)"), under which its key is set.
std::string menuActionName(deskMenuCode code) {
  GVariant* target = g_variant_ref_sink(g_variant_new_int32(code));
  gchar* name = g_action_print_detailed_name("app.menu", target);
  g_variant_unref(target);
  std::string out = name;
  g_free(name);
  return out;
}

void onMenu(GSimpleAction*, GVariant* code, gpointer) { goOnMenu(g_variant_get_int32(code)); }

void onFocusWindow(GSimpleAction*, GVariant* id, gpointer) { deskFocusWindow(g_variant_get_int32(id)); }

// The icon at the dialog's size, from the theme, which has it from the program itself.
void onAbout(GSimpleAction*, GVariant*, gpointer) {
  GtkWindow* parent = gtk_application_get_active_window(st().app);
  GdkPixbuf* logo =
      gtk_icon_theme_load_icon(gtk_icon_theme_get_default(), build::bundleID, 128, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
  gtk_show_about_dialog(parent, "program-name", st().appName.c_str(), "version", build::version, "title",
                        ("Acerca de " + st().appName).c_str(), "logo", logo, nullptr);
  if (logo) g_object_unref(logo);
}

// "Ocultar" minimises every window: Linux desktops have no hiding of a whole application.
void onHide(GSimpleAction*, GVariant*, gpointer) {
  for (auto& [id, w] : st().windows) gtk_window_iconify(w);
}

void addAppActions() {
  const GActionEntry entries[] = {
      {"menu", onMenu, "i", nullptr, nullptr, {}},
      {"focus-window", onFocusWindow, "i", nullptr, nullptr, {}},
      {"about", onAbout, nullptr, nullptr, nullptr, {}},
      {"hide", onHide, nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(st().app), entries, G_N_ELEMENTS(entries), nullptr);
}

void setAccel(const std::string& action, const char* accel) {
  const char* list[] = {accel, nullptr};
  gtk_application_set_accels_for_action(st().app, action.c_str(), list);
}

void setAccels() {
  const struct {
    deskMenuCode code;
    const char* accel;
  } codes[] = {
      {deskMenuSettings, "<Primary>comma"},
      {deskMenuQuit, "<Primary>q"},
      {deskMenuShowMain, "<Primary>0"},
  };
  for (const auto& c : codes) setAccel(menuActionName(c.code), c.accel);
  const struct {
    const char* action;
    const char* accel;
  } actions[] = {
      {"app.hide", "<Primary>h"},       {"win.undo", "<Primary>z"},  {"win.redo", "<Primary><Shift>z"},
      {"win.cut", "<Primary>x"},        {"win.copy", "<Primary>c"},  {"win.paste", "<Primary>v"},
      {"win.select-all", "<Primary>a"}, {"win.close", "<Primary>w"}, {"win.minimize", "<Primary>m"},
  };
  for (const auto& a : actions) setAccel(a.action, a.accel);
}

GMenu* section(GMenu* parent) {
  GMenu* s = g_menu_new();
  g_menu_append_section(parent, nullptr, G_MENU_MODEL(s));
  g_object_unref(s);
  return s;
}

GMenu* submenu(GMenu* bar, const std::string& title) {
  GMenu* m = g_menu_new();
  g_menu_append_submenu(bar, menuLabel(title).c_str(), G_MENU_MODEL(m));
  g_object_unref(m);
  return m;
}

// The web view of the window a "win" action belongs to, for the editing commands.
void editing(gpointer view, const char* command) {
  webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), command);
}

void onUndo(GSimpleAction*, GVariant*, gpointer v) { editing(v, WEBKIT_EDITING_COMMAND_UNDO); }
void onRedo(GSimpleAction*, GVariant*, gpointer v) { editing(v, WEBKIT_EDITING_COMMAND_REDO); }
void onCut(GSimpleAction*, GVariant*, gpointer v) { editing(v, WEBKIT_EDITING_COMMAND_CUT); }
void onCopy(GSimpleAction*, GVariant*, gpointer v) { editing(v, WEBKIT_EDITING_COMMAND_COPY); }
void onPaste(GSimpleAction*, GVariant*, gpointer v) { editing(v, WEBKIT_EDITING_COMMAND_PASTE); }
void onSelectAll(GSimpleAction*, GVariant*, gpointer v) { editing(v, WEBKIT_EDITING_COMMAND_SELECT_ALL); }

GtkWindow* windowOf(gpointer view) { return GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))); }

// Goes through the close protocol, exactly like the close button.
void onClose(GSimpleAction*, GVariant*, gpointer v) { gtk_window_close(windowOf(v)); }
void onMinimize(GSimpleAction*, GVariant*, gpointer v) { gtk_window_iconify(windowOf(v)); }
void onZoom(GSimpleAction*, GVariant*, gpointer v) {
  GtkWindow* w = windowOf(v);
  if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
  else gtk_window_maximize(w);
}

}  // namespace

void buildMenus() {
  State& s = st();
  addAppActions();
  setAccels();
  s.menuBar = g_menu_new();

  GMenu* app = submenu(s.menuBar, s.appName);
  append(section(app), ("Acerca de " + s.appName).c_str(), "app.about");
  GMenu* prefs = section(app);
  append(prefs, "Configuración…", deskMenuSettings);
  append(prefs, "Buscar actualizaciones…", deskMenuCheckUpdates);
  append(section(app), ("Ocultar " + s.appName).c_str(), "app.hide");
  append(section(app), "Cerrar " + s.appName, deskMenuQuit);

  GMenu* edit = submenu(s.menuBar, "Edición");
  GMenu* history = section(edit);
  append(history, "Deshacer", "win.undo");
  append(history, "Rehacer", "win.redo");
  GMenu* clip = section(edit);
  append(clip, "Cortar", "win.cut");
  append(clip, "Copiar", "win.copy");
  append(clip, "Pegar", "win.paste");
  append(clip, "Seleccionar todo", "win.select-all");

  GMenu* window = submenu(s.menuBar, "Ventana");
  GMenu* fixed = section(window);
  append(fixed, "Cerrar ventana", "win.close");
  append(fixed, "Minimizar", "win.minimize");
  append(fixed, "Zoom", "win.zoom");
  append(fixed, "Abrir ULVO Desk", deskMenuShowMain);
  s.windowList = section(window);
}

GtkWidget* newMenuBar(GtkWindow* window, WebKitWebView* view) {
  const GActionEntry entries[] = {
      {"undo", onUndo, nullptr, nullptr, nullptr, {}},   {"redo", onRedo, nullptr, nullptr, nullptr, {}},
      {"cut", onCut, nullptr, nullptr, nullptr, {}},     {"copy", onCopy, nullptr, nullptr, nullptr, {}},
      {"paste", onPaste, nullptr, nullptr, nullptr, {}}, {"select-all", onSelectAll, nullptr, nullptr, nullptr, {}},
      {"close", onClose, nullptr, nullptr, nullptr, {}}, {"minimize", onMinimize, nullptr, nullptr, nullptr, {}},
      {"zoom", onZoom, nullptr, nullptr, nullptr, {}},
  };
  GSimpleActionGroup* group = g_simple_action_group_new();
  g_action_map_add_action_entries(G_ACTION_MAP(group), entries, G_N_ELEMENTS(entries), view);
  gtk_widget_insert_action_group(GTK_WIDGET(window), "win", G_ACTION_GROUP(group));
  g_object_unref(group);
  return gtk_menu_bar_new_from_model(G_MENU_MODEL(st().menuBar));
}

// The "Ventana" menu lists the open windows by title, in id order; choosing one focuses it.
void refreshWindowList() {
  assertMainThread();
  State& s = st();
  if (!s.windowList) return;
  g_menu_remove_all(s.windowList);
  for (auto& [id, w] : s.windows) {
    const char* title = gtk_window_get_title(w);
    appendWithTarget(s.windowList, menuLabel(title ? title : ""), "app.focus-window", id);
  }
}

}  // namespace shell
