// The status item: an AppIndicator labelled "ULVO" with the status menu. Without a
// status-notifier host (no session bus, as under Xvfb) the indicator stays unseen and the
// application runs on unchanged.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include <string>

#include "shell/desk.h"
#include "shell/gtk/shell.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace shell {
namespace {

void onItem(GtkMenuItem*, gpointer code) { goOnMenu(GPOINTER_TO_INT(code)); }

GtkWidget* item(GtkWidget* menu, const char* label) {
  GtkWidget* i = gtk_menu_item_new_with_label(label);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), i);
  return i;
}

GtkWidget* item(GtkWidget* menu, const char* label, deskMenuCode code) {
  GtkWidget* i = item(menu, label);
  g_signal_connect(i, "activate", G_CALLBACK(onItem), GINT_TO_POINTER(code));
  return i;
}

}  // namespace

void buildStatusItem() {
  GtkWidget* menu = gtk_menu_new();
  item(menu, "Abrir ULVO Desk", deskMenuShowMain);
  item(menu, "Configuración…", deskMenuSettings);
  item(menu, "Buscar actualizaciones…", deskMenuCheckUpdates);
  st().sessionsItem = item(menu, "Sesiones abiertas: 0");
  gtk_widget_set_sensitive(st().sessionsItem, FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  item(menu, "Cerrar ULVO Desk", deskMenuQuit);
  gtk_widget_show_all(menu);

  AppIndicator* ind = app_indicator_new("ulvo-desk", "network-workgroup", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_label(ind, "ULVO", "ULVO");
  app_indicator_set_title(ind, "ULVO Desk · Tarsi Remote Support");
  app_indicator_set_menu(ind, GTK_MENU(menu));
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  // The indicator lives as long as the process.
}

void showSessions(int32_t count) {
  assertMainThread();
  if (st().sessionsItem)
    gtk_menu_item_set_label(GTK_MENU_ITEM(st().sessionsItem), ("Sesiones abiertas: " + std::to_string(count)).c_str());
}

}  // namespace shell
