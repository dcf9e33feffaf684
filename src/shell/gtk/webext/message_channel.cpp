// The web process extension: the page message channel with frame information. It defines
// window.webkit.messageHandlers.ulvo.postMessage in the top frame of each document only (iframes,
// nested about:blank frames and popups get no window.webkit at all) and sends every posted value
// to the UI process as the user message "ulvo" with (body, body is a string, document URL). The
// UI process makes every acceptance decision. Nothing of what it sends comes from script the page
// can change: the URL is the engine's own, and the body is the string's own characters.
#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <string>

namespace {

WebKitWebExtension* extension = nullptr;

// The URL of the document now in the top frame, as the engine knows it: document.URL, not the
// frame's URI, which may already name a load in progress (as after an ignored response).
gchar* documentURL(WebKitWebPage* page) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitDOMDocument* document = webkit_web_page_get_dom_document(page);
  gchar* url = document ? webkit_dom_document_get_url(document) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!url) return g_strdup("");
  if (g_utf8_validate(url, -1, nullptr)) return url;
  gchar* valid = g_utf8_make_valid(url, -1);
  g_free(url);
  return valid;
}

// A posted string as UTF-8, each unpaired surrogate as U+FFFD, cut at its first NUL (the bridge's
// texts end there, and a GVariant text holds none). The engine gives the string's UTF-16 code
// units, which this converts in one pass with a fast path for runs of ASCII: the engine's own
// conversion to UTF-8 stops at an unpaired surrogate and goes character by character, several
// times slower on a 44 KB tunnel chunk. Taking the characters of a string runs no script.
std::string postedText(JSContextRef ctx, JSValueRef value) {
  JSStringRef string = JSValueToStringCopy(ctx, value, nullptr);
  std::string out;
  if (!string) return out;
  const size_t n = JSStringGetLength(string);
  const auto* u = reinterpret_cast<const uint16_t*>(JSStringGetCharactersPtr(string));
  out.resize_and_overwrite(n * 3, [&](char* buf, size_t) {
    char* o = buf;
    size_t i = 0;
    while (i < n) {
      // Sixteen units at a time while all of them are ASCII other than NUL.
      for (; n - i >= 16; i += 16, o += 16) {
        bool plain = true;
        for (int k = 0; k < 16; ++k) plain &= static_cast<uint16_t>(u[i + k] - 1) < 0x7F;
        if (!plain) break;
        for (int k = 0; k < 16; ++k) o[k] = static_cast<char>(u[i + k]);
      }
      if (i == n) break;
      gunichar c = u[i++];
      if (c == 0) break;
      if (c >= 0xD800 && c <= 0xDBFF && i < n && u[i] >= 0xDC00 && u[i] <= 0xDFFF)
        c = 0x10000 + ((c - 0xD800) << 10) + (u[i++] - 0xDC00u);
      else if (c >= 0xD800 && c <= 0xDFFF)
        c = 0xFFFD;
      if (c < 0x80) *o++ = static_cast<char>(c);
      else o += g_unichar_to_utf8(c, o);
    }
    return static_cast<size_t>(o - buf);
  });
  JSStringRelease(string);
  return out;
}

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
  WebKitWebPage* page = webkit_web_extension_get_page(extension, GPOINTER_TO_SIZE(JSObjectGetPrivate(function)));
  if (!page) return JSValueMakeUndefined(ctx);
  const bool isString = argc > 0 && JSValueIsString(ctx, argv[0]);
  GVariant* body = knownText(isString ? postedText(ctx, argv[0]) : std::string());
  gchar* url = documentURL(page);
  GVariant* params = g_variant_new("(@sbs)", body, isString, url);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("ulvo", params), nullptr, nullptr, nullptr);
  g_free(url);
  return JSValueMakeUndefined(ctx);
}

void setProperty(JSContextRef ctx, JSObjectRef object, const char* name, JSValueRef value) {
  JSStringRef key = JSStringCreateWithUTF8CString(name);
  JSObjectSetProperty(ctx, object, key, value, kJSPropertyAttributeNone, nullptr);
  JSStringRelease(key);
}

// window.webkit.messageHandlers.ulvo.postMessage, made afresh for every document of a top frame,
// before any script of the document runs. Built with the engine's C interface, whose functions see
// a string's characters (postedText).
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

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* ext) {
  extension = ext;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(onWindowObjectCleared),
                   nullptr);
}
