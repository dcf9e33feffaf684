// The web process extension's entry point: the console origin it is given, and what it watches.
#include "shell/gtk/webext/extension.h"

namespace webext {
namespace {

WebKitWebExtension* theExtension = nullptr;
std::optional<core::Origin> origin;

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) { watchPage(page); }

}  // namespace

WebKitWebExtension* extension() { return theExtension; }
const std::optional<core::Origin>& consoleOrigin() { return origin; }

}  // namespace webext

// The UI process hands over the console origin's text; without it no delivery reaches any page.
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* ext,
                                                                               GVariant* data) {
  webext::theExtension = ext;
  if (data && g_variant_is_of_type(data, G_VARIANT_TYPE_STRING))
    webext::origin = core::originOf(g_variant_get_string(data, nullptr));
  webext::installMessageChannel();
  g_signal_connect(ext, "page-created", G_CALLBACK(webext::onPageCreated), nullptr);
}
