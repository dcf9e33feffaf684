// The pieces of the web process extension its files share. Everything here runs on the web
// process's main thread.
#pragma once

#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include <cstddef>
#include <string>

#include "shell/gtk/origin.h"

namespace webext {

// The extension as WebKit gave it, and the console origin the UI process handed over.
WebKitWebExtension* extension();
const shell::Origin& consoleOrigin();

// The URL of the document now in the page's top frame, as the engine knows it (valid UTF-8).
std::string documentURL(WebKitWebPage* page);

// A string value as UTF-8, each unpaired surrogate as U+FFFD, cut at its first NUL.
std::string utf8Of(JSContextRef ctx, JSValueRef string);
// A UTF-8 text as a string of the engine; bytes that are not UTF-8 become U+FFFD. The caller
// releases it.
JSStringRef stringOf(const char* text, size_t length);

// message_channel.cpp: window.webkit.messageHandlers.ulvo in every top frame.
void installMessageChannel();
// page_calls.cpp: the UI process's deliveries, in the order it sent them.
void watchPage(WebKitWebPage* page);

}  // namespace webext
