// Window ids, the console origin rule and the small window operations.
#include "core/url.h"
#include "harness.h"
#include "shell/desk.h"
#include "shell/gtk/shell.h"

namespace shelltest {
namespace {

TEST(Origin, SameOriginTest) {
  const struct {
    const char* console;
    const char* url;
    bool want;
  } cases[] = {
      {"https://soporte.example", "https://soporte.example/tecnico?x#y", true},
      {"https://soporte.example", "HTTPS://Soporte.EXAMPLE/tecnico", true},
      {"https://soporte.example", "https://ana@soporte.example/", true},
      {"https://soporte.example", "https://soporte.example:443/", false},  // explicit default port
      {"https://soporte.example", "http://soporte.example/", false},
      {"https://soporte.example", "https://otro.example/", false},
      {"https://soporte.example", "https://soporte.example.otro/", false},
      {"https://soporte.example", "about:blank", false},
      {"https://soporte.example", "blob:https://soporte.example/1", false},
      {"https://soporte.example", "soporte.example/tecnico", false},
      {"https://soporte.example", "", false},
      {"http://127.0.0.1:8470", "http://127.0.0.1:8470/a", true},
      {"http://127.0.0.1:8470", "http://127.0.0.1/a", false},
      {"http://127.0.0.1:8470", "http://localhost:8470/a", false},
      {"http://127.0.0.1:8470", "http://127.0.0.1:8471/a", false},
      // Path, query and fragment play no part, whatever they hold.
      {"http://127.0.0.1:8470", "http://127.0.0.1:8470/pct?q=100%", true},
      {"http://127.0.0.1:8470", "http://127.0.0.1:8470/%zz/a b#%", true},
      {"http://127.0.0.1:8470", "http://127.0.0.1:8470?q=%#x", true},
      {"http://127.0.0.1:8470", "http://127.0.0.1:8470#%", true},
      // Scheme, host and port are checked as strictly as ever.
      {"http://127.0.0.1:8470", "http://127.0.0.%31:8470/", false},
      {"http://127.0.0.1:8470", "http://127.0.0.%zz:8470/", false},
      {"http://127.0.0.1:8470", "http://127.0.0.1:+8470/", false},
      {"http://127.0.0.1:8470", "http://127.0.0.1:8470x/", false},
      {"http://127.0.0.1:8470", "http://127.0.0.1:99999/", false},
      {"http://127.0.0.1:8470", "ht%74p://127.0.0.1:8470/", false},
      {"http://127.0.0.1:8470", "http:127.0.0.1:8470/", false},
      {"http://127.0.0.1:8470", "//127.0.0.1:8470/", false},
      {"http://127.0.0.1:8470", "blob:http://127.0.0.1:8470/1", false},
      {"http://127.0.0.1:8470", "x/http://127.0.0.1:8470/", false},
      {"no es un origen", "https://soporte.example/", false},
      {"", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::sameOrigin(c.url, core::originOf(c.console)), c.want) << c.console << " vs " << c.url;
}

// A stray "%" in the query once made such a page foreign: no window, no messages.
TEST(Origin, APageWithAStrayPercentIsOfTheConsole) {
  server().page("/pct", consolePage("/pct", ""));
  int32_t id = deskNewWindow((origin() + "/pct?q=100%").c_str(), "Prueba", 400, 300, 1);
  ASSERT_GT(id, 0);
  expectMessage(id, "loaded /pct");
}

size_t openWindows() {
  size_t n = 0;
  onMain([&] { n = shell::st().windows.size(); });
  return n;
}

TEST(Windows, IdsCountUpAndForeignURLsOpenNothing) {
  const std::string port = std::to_string(server().port());
  // 1 in a fresh shell (each test runs in a process of its own).
  int32_t first = 0;
  onMain([&] { first = shell::st().nextID; });
  const size_t before = openWindows();
  for (std::string url :
       {"http://localhost:" + port + "/", "https://127.0.0.1:" + port + "/", std::string("http://127.0.0.1/"),
        std::string("http://127.0.0.1:80/"), std::string("nada"), std::string("")}) {
    EXPECT_EQ(deskNewWindow(url.c_str(), "x", 400, 300, 1), 0) << url;
  }
  EXPECT_EQ(openWindows(), before);

  int32_t a = openPage("/ids-a", "<h1>Sesión de prueba</h1><p>Una página del origen de la consola.</p>");
  int32_t b = openPage("/ids-b", "");
  EXPECT_EQ(a, first);
  EXPECT_EQ(b, a + 1);
  server().page("/ids-c", consolePage("/ids-c", ""));
  int32_t c = deskNewWindow(("HTTP://127.0.0.1:" + port + "/ids-c").c_str(), "Mayúsculas", 800, 600, 1);
  EXPECT_EQ(c, b + 1);
  expectMessage(c, "loaded /ids-c");

  // The page gets the size asked for; the menu bar comes on top of it.
  int width = 0, height = 0;
  onMain([&] {
    GtkWidget* view = GTK_WIDGET(shell::st().views[a]);
    width = gtk_widget_get_allocated_width(view);
    height = gtk_widget_get_allocated_height(view);
  });
  EXPECT_EQ(width, 800);
  EXPECT_EQ(height, 600);

  deskCloseWindow(b);
  EXPECT_TRUE(wasClosed(b)) << "goOnWindowClosed must come before deskCloseWindow returns";
  // Nothing happens for a window that is gone.
  deskSetTitle(b, "ya no");
  eval(b, "chrome.webview.postMessage('nunca')");
  deskFocusWindow(b);
  deskCloseWindow(b);
  int32_t d = openPage("/ids-d", "");
  EXPECT_EQ(d, c + 1) << "ids are never reused";
  EXPECT_EQ(openWindows(), before + 3);

  deskSetTitle(a, "Título nuevo");
  std::string title;
  onMain([&] { title = gtk_window_get_title(windowOf(a)); });
  EXPECT_EQ(title, "Título nuevo");
  deskFocusWindow(a);
  screenshot(a, "viewer");
}

// Titles are cut to 1024 bytes at a character boundary: a page's 17 MiB title once ended the
// process with an X error.
TEST(Windows, LongTitlesAreCutAtACharacterBoundary) {
  const std::string a1023(1023, 'a'), a1022(1022, 'a');
  const struct {
    std::string title, want;
  } cases[] = {
      {std::string(1024, 'a'), std::string(1024, 'a')},
      {std::string(1025, 'a'), std::string(1024, 'a')},
      {a1023 + "ñ", a1023},        // the limit falls inside a 2-byte character
      {a1022 + "€x", a1022},       // inside a 3-byte one
      {a1022 + "ñ", a1022 + "ñ"},  // ends right at the limit
      {a1023 + "😀", a1023},       // inside a 4-byte one
      {std::string(17 << 20, 'x'), std::string(1024, 'x')},
  };
  int32_t id = openPage("/titles", "");
  for (const auto& c : cases) {
    deskSetTitle(id, c.title.c_str());
    std::string got;
    onMain([&] { got = gtk_window_get_title(windowOf(id)); });
    EXPECT_EQ(got, c.want) << c.title.size() << " bytes, ending " << c.title.substr(c.title.size() - 5);
  }
  // The title a window opens with is cut the same way.
  server().page("/titled", consolePage("/titled", ""));
  int32_t other = deskNewWindow((origin() + "/titled").c_str(), (a1023 + "ñ").c_str(), 400, 300, 1);
  ASSERT_GT(other, 0);
  std::string got;
  onMain([&] { got = gtk_window_get_title(windowOf(other)); });
  EXPECT_EQ(got, a1023);
}

}  // namespace
}  // namespace shelltest
