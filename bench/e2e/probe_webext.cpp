// The probe's own web process extension: the best roads a host of this kind can take between its UI
// process and a page, with none of a host's checks. It defines window.webkit.messageHandlers.ulvo
// in top frames. When its page is created it asks the view for a link ("ulvo-link"); on the link
// road the answer carries a socket, and posted strings and deliveries travel over it as the
// application's frames (shell/gtk/link_io.h), written and read from this process's main loop. On
// the user-message road (no socket in the answer) every posted string goes to the view as the user
// message "ulvo" with the string's UTF-8 bytes, and the user message "deliver" carries a delivery.
// Either way a delivery's bytes become an 8-bit string of the engine
// (jsc_value_new_string_from_bytes) handed to the page's __ulvoDeskDeliver.
//
// The cheapest conversions the engine's interfaces allow, measured on a 44 KB tunnel chunk: from
// the page, the string's UTF-16 units (the engine widens an 8-bit string once) narrowed sixteen at a
// time, several times faster than JSStringGetUTF8CString; to the page, an 8-bit string made from
// the bytes, several times faster than a string of UTF-16 units.
#include <JavaScriptCore/JavaScript.h>
#include <emmintrin.h>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <webkit2/webkit-web-extension.h>

#include <map>
#include <string>

#include "shell/gtk/link_io.h"
#include "shell/gtk/webext/handler_object.h"

namespace {

using shell::frames::Header;
using shell::frames::Kind;
using shell::frames::Sent;

WebKitWebExtension* theExtension = nullptr;

// A page's link, on the link road.
struct Link {
  WebKitWebPage* page = nullptr;
  int fd = -1;
  guint writing = 0;
  shell::frames::Inbox in;
  shell::frames::Outbox out;
};
std::map<guint64, Link*> links;

// Appends the UTF-8 bytes of n UTF-16 units: runs of ASCII sixteen units at a time, anything else
// one character at a time (pairs joined, unpaired surrogates as U+FFFD).
void appendUtf8(std::string& out, const JSChar* u, size_t n) {
  const size_t have = out.size();
  out.resize_and_overwrite(have + n * 3, [&](char* base, size_t) {
    char* o0 = base + have;
    char* o = o0;
    size_t i = 0;
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
    while (i < n) {
      for (; n - i >= 16; i += 16, o += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i + 8));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(_mm_or_si128(a, b), high), _mm_setzero_si128())) != 0xFFFF)
          break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(a, b));
      }
      if (i == n) break;
      gunichar c = u[i++];
      if (c >= 0xD800 && c <= 0xDBFF && i < n && u[i] >= 0xDC00 && u[i] <= 0xDFFF)
        c = 0x10000 + ((c - 0xD800) << 10) + (u[i++] - 0xDC00u);
      else if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
      o += g_unichar_to_utf8(c, o);
    }
    return have + static_cast<size_t>(o - o0);
  });
}

gboolean onWritable(gint, GIOCondition, gpointer data) {
  Link& l = *static_cast<Link*>(data);
  if (l.out.drain(l.fd) == Sent::waiting) return G_SOURCE_CONTINUE;
  l.writing = 0;
  return G_SOURCE_REMOVE;
}

JSValueRef post(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t argc, const JSValueRef argv[],
                JSValueRef*) {
  const guint64 id = GPOINTER_TO_SIZE(JSObjectGetPrivate(function));
  WebKitWebPage* page = webkit_web_extension_get_page(theExtension, id);
  if (!page || argc < 1 || !JSValueIsString(ctx, argv[0])) return JSValueMakeUndefined(ctx);
  JSStringRef s = JSValueToStringCopy(ctx, argv[0], nullptr);
  if (auto it = links.find(id); it != links.end()) {
    // The application's frame: the UTF-8 text and its NUL, written behind what waits.
    Link& l = *it->second;
    l.out.add(Kind::post, 1, [&](std::string& out) {
      appendUtf8(out, JSStringGetCharactersPtr(s), JSStringGetLength(s));
      out.push_back('\0');
    });
    JSStringRelease(s);
    if (l.out.drain(l.fd) == Sent::waiting && !l.writing) l.writing = g_unix_fd_add(l.fd, G_IO_OUT, onWritable, &l);
    return JSValueMakeUndefined(ctx);
  }
  auto* text = new std::string;
  appendUtf8(*text, JSStringGetCharactersPtr(s), JSStringGetLength(s));
  JSStringRelease(s);
  GBytes* bytes = g_bytes_new_with_free_func(
      text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  GVariant* body = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
  g_bytes_unref(bytes);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("ulvo", body), nullptr, nullptr, nullptr);
  return JSValueMakeUndefined(ctx);
}

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  static JSClassRef postClass = webext::functionClass("postMessage", post);
  webext::defineHandler(world, frame, postClass, GSIZE_TO_POINTER(webkit_web_page_get_id(page)));
}

void deliver(WebKitWebPage* page, GBytes* bytes) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCContext* ctx = webkit_frame_get_js_context(webkit_web_page_get_main_frame(page));
  G_GNUC_END_IGNORE_DEPRECATIONS
  JSCValue* fn = jsc_context_get_value(ctx, "__ulvoDeskDeliver");
  if (jsc_value_is_function(fn)) {
    JSCValue* text = jsc_value_new_string_from_bytes(ctx, bytes);
    g_object_unref(jsc_value_function_call(fn, JSC_TYPE_VALUE, text, G_TYPE_NONE));
    g_object_unref(text);
  }
  g_object_unref(fn);
  g_object_unref(ctx);
}

gboolean onUserMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), "deliver") != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE_BYTESTRING)) return TRUE;
  GBytes* bytes = g_variant_get_data_as_bytes(params);
  deliver(page, bytes);
  g_bytes_unref(bytes);
  return TRUE;
}

// Deliveries over the link, each handed to the page where it lies in the read buffer.
gboolean onReadable(gint fd, GIOCondition, gpointer data) {
  Link& l = *static_cast<Link*>(data);
  return shell::frames::serve(fd, l.in,
                              [&](const Header& h, const char* text) {
                                if (h.what != Kind::deliver) return true;
                                GBytes* bytes = g_bytes_new_static(text, h.length);
                                deliver(l.page, bytes);
                                g_bytes_unref(bytes);
                                return true;
                              })
             ? G_SOURCE_CONTINUE
             : G_SOURCE_REMOVE;
}

void onLink(GObject* page, GAsyncResult* result, gpointer) {
  WebKitUserMessage* answer = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, nullptr);
  GUnixFDList* fds = answer ? webkit_user_message_get_fd_list(answer) : nullptr;
  const int fd = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
  if (answer) g_object_unref(answer);
  if (fd < 0) return;  // the user-message road
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto* l = new Link;  // for the page's life, which is the process's in the benchmarks
  l->page = WEBKIT_WEB_PAGE(page);
  l->fd = fd;
  links[webkit_web_page_get_id(l->page)] = l;
  g_unix_fd_add(fd, G_IO_IN, onReadable, l);
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(onUserMessage), nullptr);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(shell::frames::askLink, nullptr), nullptr, onLink,
                                       nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  theExtension = extension;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(onWindowObjectCleared),
                   nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
}
