// The delivery road (docs/architecture.md), page to host, step 1, on the web process's main thread:
// the page message channel with frame information. It defines
// window.webkit.messageHandlers.ulvo.postMessage in the top frame of each document only (iframes,
// nested about:blank frames and popups get no window.webkit at all) and sends every posted value to
// the UI process over the page's link, after the document that posted it (its number and URL). The
// UI process makes every acceptance decision. Nothing of what it sends comes from script the page
// can change: the URL is the engine's own, and the body is the string's own characters.
#include "shell/gtk/webext/extension.h"
#include "shell/gtk/webext/handler_object.h"

namespace webext {
namespace {

// postMessage: sends one posted value of the page's current document. The function object carries
// the page's id. A value too long to send throws, so the page knows it went nowhere.
JSValueRef send(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t argc, const JSValueRef argv[],
                JSValueRef* exception) {
  WebKitWebPage* page = webkit_web_extension_get_page(extension(), GPOINTER_TO_SIZE(JSObjectGetPrivate(function)));
  if (page && !sendPost(page, ctx, argc > 0 ? argv[0] : nullptr) && exception) {
    JSStringRef text = JSStringCreateWithUTF8CString("mensaje demasiado largo");
    const JSValueRef message = JSValueMakeString(ctx, text);
    JSStringRelease(text);
    *exception = JSObjectMakeError(ctx, 1, &message, nullptr);
  }
  return JSValueMakeUndefined(ctx);
}

// window.webkit.messageHandlers.ulvo.postMessage, made afresh for every document of a top frame,
// before any script of the document runs, which is also when the new document is announced. Built
// with the engine's C interface, whose functions see a string's characters (appendUTF8).
void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  currentDocument(page);
  static JSClassRef postClass = functionClass("postMessage", send);
  defineHandler(world, frame, postClass, GSIZE_TO_POINTER(webkit_web_page_get_id(page)));
}

}  // namespace

void installMessageChannel() {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(onWindowObjectCleared),
                   nullptr);
}

}  // namespace webext
