// The pieces of the web process extension its files share. Everything here runs on the web
// process's main thread.
#pragma once

#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/url.h"

namespace webext {

// The extension as WebKit gave it, and the console origin the UI process handed over.
WebKitWebExtension* extension();
const std::optional<core::Origin>& consoleOrigin();

// Appends a string value as UTF-8, each unpaired surrogate as U+FFFD, cut at its first NUL.
void appendUTF8(std::string& out, JSContextRef ctx, JSValueRef string);
// The text as valid UTF-8: each byte that is not part of a UTF-8 character becomes U+FFFD. Empty
// when the text is valid already (the common case, which then costs no copy).
std::string validUTF8(const char* text, size_t length);

// link_open.cpp: the page's end of its link with the UI process (link.h), asked for now.
void watchPage(WebKitWebPage* page);
// current_document.cpp: the document now in the top frame: a new one (or a new URL of it) is
// announced to the UI process before anything else of it. Its number, and whether it is of the
// console origin.
struct Document {
  uint64_t number;
  bool console;
};
Document currentDocument(WebKitWebPage* page);
// link_write.cpp: sends a posted value of the page's current document to the UI process (a value
// that is not a string goes as one, so the UI process can tell); false when its text is longer
// than the UI process takes, and nothing was sent.
bool sendPost(WebKitWebPage* page, JSContextRef ctx, JSValueRef value);

// message_channel.cpp: window.webkit.messageHandlers.ulvo in every top frame.
void installMessageChannel();
// page_calls.cpp: a delivery meant for the document with that number.
void deliver(WebKitWebPage* page, uint64_t documentNumber, const char* text, size_t length);

}  // namespace webext
