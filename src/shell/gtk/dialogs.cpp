// The dialogs: the host's question, message and folder chooser, the reveal of a saved file,
// and what pages raise: alert, confirm, prompt, the file chooser of file inputs, and camera or
// microphone requests. Every dialog is modal and runs a nested loop until it is answered.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "shell/desk.h"
#include "shell/gtk/main_queue.h"
#include "shell/gtk/shell.h"

namespace shell {
namespace {

struct Button {
  const char* label;
  int response;
};

// The window the user works in, so the dialog stays above it; none when that one is hidden
// (a hidden main window), since a dialog of a hidden window may not be shown at all.
GtkWindow* activeWindow() {
  GtkWindow* w = st().app ? gtk_application_get_active_window(st().app) : nullptr;
  return w && gtk_widget_get_visible(GTK_WIDGET(w)) ? w : nullptr;
}

// A message dialog with the headline and the text below it; the first button is the default
// (Return). With no buttons given it shows one button that confirms.
GtkWidget* alert(const std::string& headline, const std::string& body, const std::vector<Button>& buttons) {
  GtkWidget* d = gtk_message_dialog_new(activeWindow(), GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                                        buttons.empty() ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE, "%s", headline.c_str());
  if (!body.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(d), st().appName.empty() ? "ULVO Desk" : st().appName.c_str());
  for (const auto& b : buttons) gtk_dialog_add_button(GTK_DIALOG(d), b.label, b.response);
  if (!buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(d), buttons.front().response);
  return d;
}

int run(GtkWidget* d) {
  int answer = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  return answer;
}

// Page panels carry the app name as headline, never the page's title or origin.
std::string panelTitle() { return st().appName.empty() ? "ULVO Desk" : st().appName; }

// The most bytes of a page's text that a panel shows, its message and a prompt's default text
// alike: laying out an alert of millions of characters held the whole application for many
// seconds, every window with it. Cut at a character boundary, as window titles are.
constexpr size_t maxPanelTextBytes = 4096;

std::string panelText(const char* s) { return std::string(core::cutUTF8(s ? s : "", maxPanelTextBytes)); }

void pagePrompt(WebKitScriptDialog* dialog) {
  GtkWidget* d = alert(panelTitle(), panelText(webkit_script_dialog_get_message(dialog)),
                       {{"Aceptar", GTK_RESPONSE_OK}, {"Cancelar", GTK_RESPONSE_CANCEL}});
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), panelText(webkit_script_dialog_prompt_get_default_text(dialog)).c_str());
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_widget_set_size_request(entry, 300, 24);
  gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(d))), entry, FALSE, FALSE, 0);
  gtk_widget_show(entry);
  gtk_window_set_focus(GTK_WINDOW(d), entry);
  int answer = gtk_dialog_run(GTK_DIALOG(d));
  // No text set when cancelled: the page's prompt then returns null.
  if (answer == GTK_RESPONSE_OK) webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(entry)));
  gtk_widget_destroy(d);
}

gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  const std::string message = panelText(webkit_script_dialog_get_message(dialog));
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT: run(alert(panelTitle(), message, {{"Aceptar", GTK_RESPONSE_OK}})); break;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(
          dialog, run(alert(panelTitle(), message,
                            {{"Aceptar", GTK_RESPONSE_OK}, {"Cancelar", GTK_RESPONSE_CANCEL}})) == GTK_RESPONSE_OK);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT: pagePrompt(dialog); break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      // No question before a page is left, as the page's own navigations are never held up.
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      break;
  }
  return TRUE;
}

// The file chooser of a file input: several files when the input allows it; the input stays
// unchanged when cancelled.
gboolean onFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
  GtkWidget* d = gtk_file_chooser_dialog_new(nullptr, activeWindow(), GTK_FILE_CHOOSER_ACTION_OPEN, "Cancelar",
                                             GTK_RESPONSE_CANCEL, "Abrir", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), webkit_file_chooser_request_get_select_multiple(request));
  if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
    std::vector<const char*> files;
    for (GSList* n = names; n; n = n->next) files.push_back(static_cast<const char*>(n->data));
    files.push_back(nullptr);
    webkit_file_chooser_request_select_files(request, files.data());
    g_slist_free_full(names, g_free);
  } else {
    webkit_file_chooser_request_cancel(request);
  }
  gtk_widget_destroy(d);
  return TRUE;
}

// Pages never get the camera or the microphone, and are not asked about it.
gboolean onPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  return FALSE;
}

void openFolderOf(const std::string& path) {
  gchar* dir = g_path_get_dirname(path.c_str());
  openExternally(dir);
  g_free(dir);
}

void onShowItems(GObject* bus, GAsyncResult* result, gpointer data) {
  auto* path = static_cast<std::string*>(data);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (reply) g_variant_unref(reply);
  else openFolderOf(*path);
  delete path;
}

// The file manager shows the file selected; without one on the session bus (or without a
// bus) the folder opens with the default handler.
void onBus(GObject*, GAsyncResult* result, gpointer data) {
  auto* path = static_cast<std::string*>(data);
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) {
    openFolderOf(*path);
    delete path;
    return;
  }
  gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri ? uri : "");
  g_free(uri);
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, onShowItems, path);
  g_object_unref(bus);
}

}  // namespace

void connectPagePanels(WebKitWebView* view) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(onScriptDialog), handlerTag());
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(onFileChooser), handlerTag());
  g_signal_connect(view, "permission-request", G_CALLBACK(onPermission), handlerTag());
}

}  // namespace shell

using namespace shell;

extern "C" {

int32_t deskAsk(const char* title, const char* body) {
  const std::string t = text(title), b = text(body);
  int32_t answer = 0;
  wait([&] { answer = run(alert(t, b, {{"Sí", GTK_RESPONSE_YES}, {"No", GTK_RESPONSE_NO}})) == GTK_RESPONSE_YES; });
  return answer;
}

void deskMessage(const char* title, const char* body) {
  const std::string t = text(title), b = text(body);
  wait([&] { run(alert(t, b, {})); });
}

char* deskChooseFolder(const char* start) {
  const std::string from = text(start);
  char* chosen = nullptr;
  wait([&] {
    GtkWidget* d = gtk_file_chooser_dialog_new("Carpeta donde se guardan los archivos recibidos", activeWindow(),
                                               GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Cancelar", GTK_RESPONSE_CANCEL,
                                               "Elegir", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(d), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), FALSE);
    if (!from.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), from.c_str());
    if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
      gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
      // Nothing selected inside the folder shown: the folder itself is the choice.
      if (!path) path = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(d));
      if (path) chosen = strdup(path);
      g_free(path);
    }
    gtk_widget_destroy(d);
  });
  return chosen;
}

void deskReveal(const char* path) {
  queue([p = text(path)] { g_bus_get(G_BUS_TYPE_SESSION, nullptr, onBus, new std::string(p)); });
}

}  // extern "C"
