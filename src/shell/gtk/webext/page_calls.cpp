// The delivery road (docs/architecture.md), host to page, step 5, on the web process's main thread:
// the UI process's deliveries to a page's listeners, in the order it sent them (link_read.cpp reads
// them): each a call of the page's __ulvoDeskDeliver with the text as its argument, with no script
// text to parse, which for a 44 KB tunnel chunk is most of what the page would spend on it. The
// text becomes an 8-bit string of the engine when it is ASCII (a tunnel chunk always is): half the
// memory of a string of UTF-16 units, made several times faster, and cheaper for the page to parse.
#include "shell/gtk/webext/extension.h"

namespace webext {

// Only the top frame's document the delivery was meant for, and only while it is of the console
// origin (the engine's URL of it, which no script of the page can change). A page without the
// function ignores the call, and whatever the call throws goes nowhere.
void deliver(WebKitWebPage* page, uint64_t documentNumber, const char* text, size_t length) {
  const Document now = currentDocument(page);
  if (now.number != documentNumber || !now.console) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCContext* ctx = webkit_frame_get_js_context(webkit_web_page_get_main_frame(page));
  G_GNUC_END_IGNORE_DEPRECATIONS
  JSCValue* fn = jsc_context_get_value(ctx, "__ulvoDeskDeliver");
  if (jsc_value_is_function(fn)) {
    const std::string valid = validUTF8(text, length);
    GBytes* bytes = valid.empty() ? g_bytes_new_static(text, length) : g_bytes_new_static(valid.data(), valid.size());
    JSCValue* arg = jsc_value_new_string_from_bytes(ctx, bytes);
    g_bytes_unref(bytes);
    if (JSCValue* result = jsc_value_function_call(fn, JSC_TYPE_VALUE, arg, G_TYPE_NONE)) g_object_unref(result);
    g_object_unref(arg);
  }
  jsc_context_clear_exception(ctx);
  g_object_unref(fn);
  g_object_unref(ctx);
}

}  // namespace webext
