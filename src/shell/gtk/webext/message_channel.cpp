// The web process extension: the page message channel with frame information. It defines
// window.webkit.messageHandlers.ulvo.postMessage in the top frame of each document only (iframes,
// nested about:blank frames and popups get no window.webkit at all) and sends every posted value
// to the UI process as the user message "ulvo" with (body, body is a string, document URL). The
// UI process makes every acceptance decision. Nothing of what it sends comes from script the page
// can change: the URL is the engine's own, and the body is converted by the engine.
#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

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

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape at p (just after the "u"), or -1.
int codeUnit(const char* p) {
  int unit = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hexDigit(p[i]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// The text of a JSON string literal, with each unpaired surrogate as U+FFFD and cut at its first
// NUL (the bridge's texts end there, and a GVariant text holds none).
std::string literalText(const char* json) {
  std::string out;
  if (*json != '"') return out;
  for (const char* p = json + 1; *p && *p != '"'; ++p) {
    if (*p != '\\') {
      out += *p;
      continue;
    }
    switch (*++p) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        int unit = codeUnit(p + 1);
        if (unit < 0) return out;
        p += 4;
        gunichar c = static_cast<gunichar>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF && p[1] == '\\' && p[2] == 'u') {
          int low = codeUnit(p + 3);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            c = 0x10000 + ((static_cast<gunichar>(unit) - 0xD800) << 10) + (static_cast<gunichar>(low) - 0xDC00);
            p += 6;
          }
        }
        if (c == 0) return out;
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        char utf8[6];
        out.append(utf8, static_cast<size_t>(g_unichar_to_utf8(c, utf8)));
        break;
      }
      case '\0': return out;
      default: out += *p;  // \" \\ \/
    }
  }
  return out;
}

// A posted string as UTF-8. A plain conversion stops at an unpaired surrogate and keeps only what
// came before it; the engine's own JSON text of the string escapes exactly those, so the whole
// string comes through, each unpaired surrogate as U+FFFD. A string has no toJSON to call, so no
// script of the page runs.
bool postedText(JSCValue* value, std::string& out) {
  gchar* json = jsc_value_to_json(value, 0);
  if (!json) {
    jsc_context_clear_exception(jsc_value_get_context(value));
    return false;
  }
  out = literalText(json);
  g_free(json);
  return true;
}

// Sends one posted value with the URL of the document that posted it. A value that cannot be
// converted (a string too long for its JSON text) is dropped.
void send(JSCValue* value, gpointer pageID) {
  WebKitWebPage* page = webkit_web_extension_get_page(extension, GPOINTER_TO_SIZE(pageID));
  if (!page) return;
  const bool isString = jsc_value_is_string(value);
  std::string body;
  if (isString && !postedText(value, body)) return;
  gchar* url = documentURL(page);
  GVariant* params = g_variant_new("(sbs)", body.c_str(), isString, url);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("ulvo", params), nullptr, nullptr, nullptr);
  g_free(url);
}

// window.webkit.messageHandlers.ulvo.postMessage, made afresh for every document of a top frame,
// before any script of the document runs.
void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* post = jsc_value_new_function(ctx, "postMessage", G_CALLBACK(send),
                                          GSIZE_TO_POINTER(webkit_web_page_get_id(page)), nullptr, G_TYPE_NONE, 1,
                                          JSC_TYPE_VALUE);
  JSCValue* ulvo = jsc_value_new_object(ctx, nullptr, nullptr);
  JSCValue* handlers = jsc_value_new_object(ctx, nullptr, nullptr);
  JSCValue* webkit = jsc_value_new_object(ctx, nullptr, nullptr);
  jsc_value_object_set_property(ulvo, "postMessage", post);
  jsc_value_object_set_property(handlers, "ulvo", ulvo);
  jsc_value_object_set_property(webkit, "messageHandlers", handlers);
  jsc_context_set_value(ctx, "webkit", webkit);
  for (JSCValue* v : {post, ulvo, handlers, webkit}) g_object_unref(v);
  g_object_unref(ctx);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* ext) {
  extension = ext;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(onWindowObjectCleared),
                   nullptr);
}
