// The UI process's deliveries to a page's listeners: each the user message "ulvo-deliver" whose
// parameter is the text's bytes, run in the order sent. A delivery is a call of the page's
// __ulvoDeskDeliver with the text as its argument: no script text to parse, which for a 44 KB
// tunnel chunk is most of what the page would spend on it. "ulvo-sync" is answered once every
// delivery sent before it has run, so the UI process can keep its scripts in order with them.
#include "shell/gtk/webext/extension.h"

namespace webext {
namespace {

// The top frame's context in the page's own world, where the bridge script runs.
JSGlobalContextRef topContext(WebKitWebPage* page) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return webkit_frame_get_javascript_global_context(webkit_web_page_get_main_frame(page));
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// Only the top frame, and only while it shows a document of the console origin (the engine's URL
// of it, which no script of the page can change). A page without the function ignores the call.
void deliver(WebKitWebPage* page, const char* text, size_t length) {
  if (!shell::sameOrigin(documentURL(page), consoleOrigin())) return;
  JSGlobalContextRef ctx = topContext(page);
  JSStringRef name = JSStringCreateWithUTF8CString("__ulvoDeskDeliver");
  JSValueRef exception = nullptr;
  JSValueRef fn = JSObjectGetProperty(ctx, JSContextGetGlobalObject(ctx), name, &exception);
  JSStringRelease(name);
  if (exception || !JSValueIsObject(ctx, fn)) return;
  JSObjectRef function = JSValueToObject(ctx, fn, nullptr);
  if (!function || !JSObjectIsFunction(ctx, function)) return;
  JSStringRef string = stringOf(text, length);
  JSValueRef arg = JSValueMakeString(ctx, string);
  JSStringRelease(string);
  JSObjectCallAsFunction(ctx, function, nullptr, 1, &arg, &exception);
}

gboolean onUserMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, "ulvo-sync") == 0) {
    webkit_user_message_send_reply(message, webkit_user_message_new("ulvo-sync", nullptr));
    return TRUE;
  }
  if (g_strcmp0(name, "ulvo-deliver") != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE_BYTESTRING)) return TRUE;
  gsize length = 0;
  const auto* text = static_cast<const char*>(g_variant_get_fixed_array(params, &length, 1));
  deliver(page, text, length);
  return TRUE;
}

}  // namespace

void watchPage(WebKitWebPage* page) { g_signal_connect(page, "user-message-received", G_CALLBACK(onUserMessage), nullptr); }

}  // namespace webext
