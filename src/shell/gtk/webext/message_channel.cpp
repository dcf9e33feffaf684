// The web process extension: the page message channel with frame information. It defines
// window.webkit.messageHandlers.ulvo.postMessage in the top frame of each document only (iframes,
// nested about:blank frames and popups get no window.webkit at all) and sends every posted value
// to the UI process as the user message "ulvo" with (body, body is a string, document URL). The
// UI process makes every acceptance decision.
#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

#include <initializer_list>

namespace {

WebKitWebExtension* extension = nullptr;

// Sends one posted value with the URL of the document that posted it.
void send(JSCValue* value, JSCValue* documentURL, gpointer pageID) {
  WebKitWebPage* page = webkit_web_extension_get_page(extension, GPOINTER_TO_SIZE(pageID));
  if (!page) return;
  const bool isString = jsc_value_is_string(value);
  gchar* body = isString ? jsc_value_to_string(value) : g_strdup("");
  gchar* url = jsc_value_is_string(documentURL) ? jsc_value_to_string(documentURL) : g_strdup("");
  // A lone surrogate does not convert to valid UTF-8, and GVariant texts must be valid.
  for (gchar** t : {&body, &url}) {
    if (g_utf8_validate(*t, -1, nullptr)) continue;
    gchar* valid = g_utf8_make_valid(*t, -1);
    g_free(*t);
    *t = valid;
  }
  GVariant* params = g_variant_new("(sbs)", body, isString, url);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("ulvo", params), nullptr, nullptr, nullptr);
  g_free(body);
  g_free(url);
}

// Made when the window object is new, before any script of the document: the URL getter is
// taken then, so the page cannot redefine what it reports. document.URL, not the frame's URI,
// which may already name a load in progress (as after an ignored response).
constexpr const char* install = R"JS((function (send) {
  var url = Object.getOwnPropertyDescriptor(Document.prototype, 'URL').get, doc = document;
  window.webkit = { messageHandlers: { ulvo: { postMessage: function (m) { send(m, url.call(doc)); } } } };
}))JS";

// window.webkit.messageHandlers.ulvo.postMessage, made afresh for every document of a top frame.
void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* native = jsc_value_new_function(ctx, nullptr, G_CALLBACK(send), GSIZE_TO_POINTER(webkit_web_page_get_id(page)),
                                            nullptr, G_TYPE_NONE, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* installer = jsc_context_evaluate(ctx, install, -1);
  JSCValue* result = jsc_value_function_call(installer, JSC_TYPE_VALUE, native, G_TYPE_NONE);
  for (JSCValue* v : {native, installer, result}) g_object_unref(v);
  g_object_unref(ctx);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* ext) {
  extension = ext;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(onWindowObjectCleared),
                   nullptr);
}
