// window.webkit.messageHandlers.ulvo as a page's scripts find it, built with the engine's C
// interface around a native postMessage. Shared with the benchmarks' probe, whose own extension
// offers pages the same object.
#pragma once

#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

namespace webext {

// A class of function objects that call `call`, each with a pointer of its own as private data.
inline JSClassRef functionClass(const char* name, JSObjectCallAsFunctionCallback call) {
  JSClassDefinition d = kJSClassDefinitionEmpty;
  d.className = name;
  d.callAsFunction = call;
  return JSClassCreate(&d);
}

// Defines window.webkit.messageHandlers.ulvo.postMessage in the frame's context of the world, a
// function of postClass carrying `data`.
inline void defineHandler(WebKitScriptWorld* world, WebKitFrame* frame, JSClassRef postClass, void* data) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSGlobalContextRef ctx = webkit_frame_get_javascript_context_for_script_world(frame, world);
  G_GNUC_END_IGNORE_DEPRECATIONS
  auto set = [ctx](JSObjectRef object, const char* name, JSValueRef value) {
    JSStringRef key = JSStringCreateWithUTF8CString(name);
    JSObjectSetProperty(ctx, object, key, value, kJSPropertyAttributeNone, nullptr);
    JSStringRelease(key);
  };
  JSObjectRef ulvo = JSObjectMake(ctx, nullptr, nullptr);
  JSObjectRef handlers = JSObjectMake(ctx, nullptr, nullptr);
  JSObjectRef webkit = JSObjectMake(ctx, nullptr, nullptr);
  set(ulvo, "postMessage", JSObjectMake(ctx, postClass, data));
  set(handlers, "ulvo", ulvo);
  set(webkit, "messageHandlers", handlers);
  set(JSContextGetGlobalObject(ctx), "webkit", webkit);
}

}  // namespace webext
