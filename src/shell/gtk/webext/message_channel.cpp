// The page message channel with frame information. It defines
// window.webkit.messageHandlers.ulvo.postMessage in the top frame of each document only (iframes,
// nested about:blank frames and popups get no window.webkit at all) and sends every posted value
// to the UI process as the user message "ulvo" with (body, body is a string, document URL). The
// UI process makes every acceptance decision. Nothing of what it sends comes from script the page
// can change: the URL is the engine's own, and the body is the string's own characters.
#include "shell/gtk/webext/extension.h"

namespace webext {
namespace {

// A text value for a GVariant that is valid UTF-8 already, taken without being checked again.
GVariant* knownText(std::string text) {
  auto* owned = new std::string(std::move(text));
  return g_variant_new_from_data(G_VARIANT_TYPE_STRING, owned->c_str(), owned->size() + 1, TRUE,
                                 [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

// postMessage: sends one posted value with the URL of the document that posted it. The function
// object carries the page's id.
JSValueRef send(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t argc, const JSValueRef argv[],
                JSValueRef*) {
  WebKitWebPage* page = webkit_web_extension_get_page(extension(), GPOINTER_TO_SIZE(JSObjectGetPrivate(function)));
  if (!page) return JSValueMakeUndefined(ctx);
  const bool isString = argc > 0 && JSValueIsString(ctx, argv[0]);
  GVariant* body = knownText(isString ? utf8Of(ctx, argv[0]) : std::string());
  GVariant* params = g_variant_new("(@sb@s)", body, isString, knownText(documentURL(page)));
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("ulvo", params), nullptr, nullptr, nullptr);
  return JSValueMakeUndefined(ctx);
}

void setProperty(JSContextRef ctx, JSObjectRef object, const char* name, JSValueRef value) {
  JSStringRef key = JSStringCreateWithUTF8CString(name);
  JSObjectSetProperty(ctx, object, key, value, kJSPropertyAttributeNone, nullptr);
  JSStringRelease(key);
}

// window.webkit.messageHandlers.ulvo.postMessage, made afresh for every document of a top frame,
// before any script of the document runs. Built with the engine's C interface, whose functions see
// a string's characters (utf8Of).
void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSGlobalContextRef ctx = webkit_frame_get_javascript_context_for_script_world(frame, world);
  G_GNUC_END_IGNORE_DEPRECATIONS
  static JSClassRef postClass = [] {
    JSClassDefinition d = kJSClassDefinitionEmpty;
    d.className = "postMessage";
    d.callAsFunction = send;
    return JSClassCreate(&d);
  }();
  JSObjectRef post = JSObjectMake(ctx, postClass, GSIZE_TO_POINTER(webkit_web_page_get_id(page)));
  JSObjectRef ulvo = JSObjectMake(ctx, nullptr, nullptr);
  JSObjectRef handlers = JSObjectMake(ctx, nullptr, nullptr);
  JSObjectRef webkit = JSObjectMake(ctx, nullptr, nullptr);
  setProperty(ctx, ulvo, "postMessage", post);
  setProperty(ctx, handlers, "ulvo", ulvo);
  setProperty(ctx, webkit, "messageHandlers", handlers);
  setProperty(ctx, JSContextGetGlobalObject(ctx), "webkit", webkit);
}

}  // namespace

// document.URL, not the frame's URI, which may already name a load in progress (as after an
// ignored response).
std::string documentURL(WebKitWebPage* page) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitDOMDocument* document = webkit_web_page_get_dom_document(page);
  gchar* url = document ? webkit_dom_document_get_url(document) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!url) return {};
  gchar* valid = g_utf8_make_valid(url, -1);
  std::string out = valid;
  g_free(valid);
  g_free(url);
  return out;
}

void installMessageChannel() {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(onWindowObjectCleared),
                   nullptr);
}

}  // namespace webext
