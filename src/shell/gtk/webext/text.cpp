// Texts between the engine's strings (UTF-16 code units) and UTF-8, in one pass each way with a
// fast path for runs of ASCII. The engine's own conversions go character by character, several
// times slower on a 44 KB tunnel chunk, and its UTF-8 conversion stops at an unpaired surrogate.
#include <cstdint>
#include <vector>

#include "shell/gtk/webext/extension.h"

namespace webext {

// Taking the characters of a string runs no script of the page.
std::string utf8Of(JSContextRef ctx, JSValueRef value) {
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

JSStringRef stringOf(const char* text, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  std::vector<JSChar> units(n);  // never more units than bytes
  size_t i = 0, o = 0;
  while (i < n) {
    // Sixteen bytes at a time while all of them are ASCII.
    for (; n - i >= 16; i += 16, o += 16) {
      bool plain = true;
      for (int k = 0; k < 16; ++k) plain &= p[i + k] < 0x80;
      if (!plain) break;
      for (int k = 0; k < 16; ++k) units[o + k] = p[i + k];
    }
    if (i == n) break;
    if (p[i] < 0x80) {
      units[o++] = p[i++];
      continue;
    }
    gunichar c = g_utf8_get_char_validated(text + i, static_cast<gssize>(n - i));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      c = 0xFFFD;
      ++i;
    } else {
      i = static_cast<size_t>(g_utf8_next_char(text + i) - text);
    }
    if (c >= 0x10000) {
      units[o++] = static_cast<JSChar>(0xD800 + ((c - 0x10000) >> 10));
      units[o++] = static_cast<JSChar>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      units[o++] = static_cast<JSChar>(c);
    }
  }
  return JSStringCreateWithCharacters(units.data(), o);
}

}  // namespace webext
