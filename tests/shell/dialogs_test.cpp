// The dialogs, answered from the tests as a user would: by their buttons.
#include <filesystem>
#include <future>

#include "harness.h"
#include "shell/desk.h"

namespace shelltest {
namespace {

// Reads a string property on the main thread, where GTK has to be used. g_object_get hands over a
// copy, which is freed here; an unset property reads as "", so a caller cannot tell it from an
// empty one. Only string properties fit, since the value is written through a gchar pointer.
std::string property(GtkWidget* dialog, const char* name) {
  std::string out;
  onMain([&] {
    gchar* v = nullptr;
    g_object_get(dialog, name, &v, nullptr);
    out = v ? v : "";
    g_free(v);
  });
  return out;
}

TEST(Dialogs, TheHostsQuestionAndMessage) {
  const struct {
    const char* answer;  // a button, or "" for the Return key
    int32_t want;
  } cases[] = {{"Sí", 1}, {"No", 0}, {"", 1}};
  for (const auto& c : cases) {
    // deskAsk returns only when the dialog is answered, so it runs on a thread of its own while
    // this one finds the dialog and presses a button.
    auto asked = std::async(std::launch::async, [] { return deskAsk("ULVO Desk · Configuración", "¿Seguro?"); });
    GtkWidget* d = nextDialog();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(buttonLabels(d), (std::vector<std::string>{"Sí", "No"}));
    EXPECT_EQ(property(d, "text"), "ULVO Desk · Configuración");
    EXPECT_EQ(property(d, "secondary-text"), "¿Seguro?");
    // Return is tried by activating the window's default widget; the expected 1 shows that "Sí" is
    // the default.
    if (*c.answer) click(d, c.answer);
    else onMain([&] { gtk_window_activate_default(GTK_WINDOW(d)); });
    EXPECT_EQ(asked.get(), c.want) << "answer " << c.answer;
  }

  auto told = std::async(std::launch::async, [] { deskMessage("Título", "Texto"); });
  GtkWidget* d = nextDialog();
  ASSERT_NE(d, nullptr);
  // The label of the single button is not fixed by the test: it clicks whichever one is there.
  auto labels = buttonLabels(d);
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(property(d, "text"), "Título");
  click(d, labels[0]);
  told.get();
}

TEST(Dialogs, TheFolderChooser) {
  const std::string start = std::string(getenv("HOME")) + "/recibidos";
  // The folder must exist for the chooser to start in it. Nothing is selected afterwards, so
  // "Elegir" has to give back this very path.
  std::filesystem::create_directories(start);
  for (const char* answer : {"Elegir", "Cancelar"}) {
    auto chosen = std::async(std::launch::async, [&] { return deskChooseFolder(start.c_str()); });
    GtkWidget* d = nextDialog();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(GTK_IS_FILE_CHOOSER(d));
    EXPECT_EQ(property(d, "title"), "Carpeta donde se guardan los archivos recibidos");
    auto labels = buttonLabels(d);
    EXPECT_NE(std::find(labels.begin(), labels.end(), "Elegir"), labels.end());
    onMain([&] {
      EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(d)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
      EXPECT_TRUE(gtk_file_chooser_get_create_folders(GTK_FILE_CHOOSER(d)));
    });
    click(d, answer);
    // A chosen folder comes as a string the caller must free, a cancelled dialog as null. free
    // accepts null, so both answers share the call at the end of the turn.
    char* path = chosen.get();
    if (std::string(answer) == "Elegir") {
      ASSERT_NE(path, nullptr);
      EXPECT_EQ(std::string(path), start);
    } else {
      EXPECT_EQ(path, nullptr);
    }
    free(path);
  }
}

TEST(Dialogs, ThePagesPanels) {
  // A panel holds up the page's script until it is answered. The zero timeout lets the script
  // given to eval end first, and the message that tell posts can leave only after the answer.
  int32_t id = openPage("/panels",
                        "<script>function tell(s) { chrome.webview.postMessage(s); }"
                        "function later(f) { setTimeout(function () { tell(f()); }, 0); }</script>");
  // JSON.stringify keeps a prompt's outcomes apart: "Ana" typed and accepted gives "Ana" in
  // quotes, an empty field accepted gives a pair of quotes, and a cancelled one gives null.
  const struct {
    std::string script;
    std::vector<std::string> buttons;
    std::string answer;
    std::string type;  // text typed into a prompt's field first
    std::string want;
  } cases[] = {
      {"later(function () { alert('Aviso'); return 'alert done'; })", {"Aceptar"}, "Aceptar", "", "alert done"},
      {"later(function () { return 'confirm ' + confirm('Aviso'); })",
       {"Aceptar", "Cancelar"},
       "Cancelar",
       "",
       "confirm false"},
      {"later(function () { return 'confirm ' + confirm('Aviso'); })",
       {"Aceptar", "Cancelar"},
       "Aceptar",
       "",
       "confirm true"},
      {"later(function () { return 'prompt ' + JSON.stringify(prompt('Aviso')); })",
       {"Aceptar", "Cancelar"},
       "Aceptar",
       "Ana",
       "prompt \"Ana\""},
      {"later(function () { return 'prompt ' + JSON.stringify(prompt('Aviso')); })",
       {"Aceptar", "Cancelar"},
       "Aceptar",
       "",
       "prompt \"\""},
      {"later(function () { return 'prompt ' + JSON.stringify(prompt('Aviso', 'previo')); })",
       {"Aceptar", "Cancelar"},
       "Cancelar",
       "",
       "prompt null"},
  };
  for (const auto& c : cases) {
    eval(id, c.script);
    GtkWidget* d = nextDialog();
    ASSERT_NE(d, nullptr) << c.script;
    EXPECT_EQ(buttonLabels(d), c.buttons) << c.script;
    EXPECT_EQ(property(d, "text"), "ULVO Desk") << "panels carry the app name";
    EXPECT_EQ(property(d, "secondary-text"), "Aviso");
    if (c.script.find("prompt") != std::string::npos) {
      onMain([&] {
        // The prompt's field is found through the keyboard focus, so this checks the focus and
        // locates the entry in one step. A failed ASSERT inside the lambda leaves only the lambda;
        // the click below still follows.
        GtkWidget* field = gtk_window_get_focus(GTK_WINDOW(d));
        ASSERT_TRUE(field && GTK_IS_ENTRY(field)) << "the field has the keyboard";
        const bool preset = c.script.find("previo") != std::string::npos;
        EXPECT_EQ(std::string(gtk_entry_get_text(GTK_ENTRY(field))), preset ? "previo" : "");
        // The field is overwritten in every prompt case, even with "". In the cancelled one this
        // wipes "previo", and the page must still get null.
        gtk_entry_set_text(GTK_ENTRY(field), c.type.c_str());
      });
    }
    click(d, c.answer);
    expectMessage(id, c.want);
  }
}

// A page's text of millions of characters is cut to its first 4096 bytes at a character
// boundary before the panel lays it out, so another window's page is heard while it is open.
TEST(Dialogs, HugePanelTextsAreCutAndOtherWindowsGoOn) {
  int32_t id = openPage("/huge",
                        "<script>function tell(s) { chrome.webview.postMessage(s); }"
                        "function later(f) { setTimeout(function () { tell(f()); }, 0); }</script>");
  int32_t other = openPage("/otra", "");
  // The limit counts bytes, not characters: "A" fits 4096 times and "ñ" 2048 times, both filling
  // it exactly, while "€" fits 1365 times, 4095 bytes, as one more would make 4098. The prompt's
  // default text is cut alike, hence the length 1365 the page reports.
  const struct {
    std::string script;
    std::string unit;  // what the text repeats: one, two and three bytes a character
    std::string want;
  } cases[] = {
      {"later(function () { alert('A'.repeat(8e6)); return 'alert done'; })", "A", "alert done"},
      {"later(function () { return 'confirm ' + confirm('\u00f1'.repeat(8e6)); })", "ñ", "confirm true"},
      {"later(function () { var a = prompt('\u20ac'.repeat(8e6), '\u20ac'.repeat(8e6));"
       " return 'prompt ' + a.length; })",
       "€", "prompt 1365"},
  };
  for (const auto& c : cases) {
    eval(id, c.script);
    GtkWidget* d = nextDialog();
    ASSERT_NE(d, nullptr) << c.script;
    // Asked while the panel is still open: an answer from the second page shows that laying out
    // the text does not hold up the main loop.
    eval(other, "chrome.webview.postMessage('sigo aquí')");
    expectMessage(other, "sigo aquí");
    // Builds the expected text by adding whole characters while they fit, so it never ends in the
    // middle of one.
    std::string cut;
    while (cut.size() + c.unit.size() <= 4096) cut += c.unit;
    EXPECT_EQ(property(d, "secondary-text"), cut) << c.unit;
    if (c.unit == "€") {
      onMain([&] {
        GtkWidget* field = gtk_window_get_focus(GTK_WINDOW(d));
        ASSERT_TRUE(field && GTK_IS_ENTRY(field));
        EXPECT_EQ(std::string(gtk_entry_get_text(GTK_ENTRY(field))), cut) << "the default text is cut alike";
      });
    }
    click(d, "Aceptar");
    expectMessage(id, c.want);
  }
}

}  // namespace
}  // namespace shelltest

namespace shelltest {
namespace {

TEST(Dialogs, TheFileInputsChooser) {
  const std::string dir = std::string(getenv("HOME")) + "/enviar";
  std::filesystem::create_directories(dir);
  writeFile(dir + "/uno.txt", "1");
  int32_t id = openPage("/files",
                        "<input id='in' type='file' multiple>"
                        "<script>var input = document.getElementById('in');"
                        "input.onchange = function () { chrome.webview.postMessage('files ' +"
                        " Array.from(input.files).map(function (f) { return f.name; }).join(',')); };"
                        "input.addEventListener('cancel', function () {"
                        " chrome.webview.postMessage('cancelled ' + input.files.length); });</script>");
  // "Cancelar" goes first, while the input still holds no file, so its message reads "cancelled
  // 0"; the turn with "Abrir" then fills the input.
  for (const char* answer : {"Cancelar", "Abrir"}) {
    eval(id, "input.click()");
    GtkWidget* d = nextDialog();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(GTK_IS_FILE_CHOOSER(d));
    // The chooser reads the folder in the background: wait until it shows the file selected.
    struct Once {
      std::promise<void> promise;
      // The signal can come more than once, and a second set_value on a promise throws, so only
      // the first selection that has a file name fulfils it.
      bool done = false;
    } selected;
    gulong handler = 0;
    onMain([&] {
      EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(d)));
      // The plus sign turns the lambda into the plain function pointer that G_CALLBACK casts. Such
      // a lambda can capture nothing, so its state travels through the user data pointer.
      handler = g_signal_connect(d, "selection-changed", G_CALLBACK(+[](GtkFileChooser* c, gpointer p) {
                                   gchar* f = gtk_file_chooser_get_filename(c);
                                   auto* once = static_cast<Once*>(p);
                                   if (f && !once->done) once->promise.set_value();
                                   once->done = once->done || f;
                                   g_free(f);
                                 }),
                                 &selected);
      // Set after the handler is connected, so that the change it causes cannot be missed.
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(d), (dir + "/uno.txt").c_str());
    });
    // Waits on the test's thread, leaving the main loop free to read the folder and emit the
    // signal.
    ASSERT_EQ(selected.promise.get_future().wait_for(patience), std::future_status::ready);
    // The handler points at a local of this turn of the loop, so it is disconnected before the
    // click: a later change of selection would otherwise write to an object that may be gone.
    onMain([&] { g_signal_handler_disconnect(d, handler); });
    click(d, answer);
    expectMessage(id, std::string(answer) == "Abrir" ? "files uno.txt" : "cancelled 0");
  }
}

}  // namespace
}  // namespace shelltest
