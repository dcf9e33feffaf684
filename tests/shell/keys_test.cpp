// Keys: the page sees every key first; the window's menu keys act only on keys it left alone.
#include "harness.h"
#include "shell/desk.h"

namespace shelltest {
namespace {

// A page that reports each keydown, "keydown ctrl+c" or "keydown ctrl+c tomada" when it took the
// key (preventDefault), and takes every Ctrl key while `take` is true. A copy, cut or paste shows
// as "copy", "cut" or "paste", whoever started it.
const char* keyPage = R"(<p id='p'>texto de la página</p><script>
var take = true;
addEventListener('keydown', function (e) {
  if (e.key === 'Control' || e.key === 'Shift') return;
  if (take && e.ctrlKey) e.preventDefault();
  chrome.webview.postMessage('keydown ' + (e.ctrlKey ? 'ctrl+' : '') + e.key + (e.defaultPrevented ? ' tomada' : ''));
});
['copy', 'cut', 'paste'].forEach(function (type) {
  document.addEventListener(type, function () { chrome.webview.postMessage(type); });
});
getSelection().selectAllChildren(document.getElementById('p'));
</script>)";

TEST(Keys, APageThatTakesAKeyGetsItAndTheWindowDoesNothing) {
  clearMenuCodes();
  int32_t id = openPage("/teclas", keyPage);
  const struct {
    guint key;
    GdkModifierType mods;
    const char* seen;
  } keys[] = {
      {GDK_KEY_c, GDK_CONTROL_MASK, "keydown ctrl+c tomada"},
      {GDK_KEY_x, GDK_CONTROL_MASK, "keydown ctrl+x tomada"},
      {GDK_KEY_v, GDK_CONTROL_MASK, "keydown ctrl+v tomada"},
      {GDK_KEY_w, GDK_CONTROL_MASK, "keydown ctrl+w tomada"},
      {GDK_KEY_q, GDK_CONTROL_MASK, "keydown ctrl+q tomada"},
      {GDK_KEY_comma, GDK_CONTROL_MASK, "keydown ctrl+, tomada"},
      {GDK_KEY_0, GDK_CONTROL_MASK, "keydown ctrl+0 tomada"},
      {GDK_KEY_m, GDK_CONTROL_MASK, "keydown ctrl+m tomada"},
      {GDK_KEY_Z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), "keydown ctrl+Z tomada"},
  };
  // Whatever the window did with a key it did before the page saw the next one, and the page has
  // handled everything sent to it before the last script: no copy, cut, paste or close came.
  for (const auto& k : keys) {
    pressKey(id, k.key, k.mods);
    expectMessage(id, k.seen);
  }
  eval(id, "chrome.webview.postMessage('fin')");
  expectMessage(id, "fin");
  EXPECT_TRUE(menuCodes().empty());
  EXPECT_FALSE(wasClosed(id));
}

TEST(Keys, KeysThePageLeavesAloneReachTheWindow) {
  clearMenuCodes();
  int32_t id = openPage("/sueltas", keyPage);
  eval(id, "take = false; chrome.webview.postMessage('suelta')");
  expectMessage(id, "suelta");
  pressKey(id, GDK_KEY_c, GDK_CONTROL_MASK);
  expectMessage(id, "keydown ctrl+c");
  expectMessage(id, "copy");
  pressKey(id, GDK_KEY_q, GDK_CONTROL_MASK);
  expectMessage(id, "keydown ctrl+q");
  EXPECT_TRUE(waitMenuCode(3)) << "Ctrl+Q did not quit";
  // Ctrl+W goes through the close protocol: the page, without ulvoDeskClose, asks to close.
  pressKey(id, GDK_KEY_w, GDK_CONTROL_MASK);
  expectMessage(id, "keydown ctrl+w");
  expectMessage(id, "{\"op\":\"close\"}");
  EXPECT_TRUE(waitClosed(id));
}

}  // namespace
}  // namespace shelltest
