// Texts between the engine's strings and UTF-8. From the page, a string's UTF-16 units are
// narrowed sixteen at a time while they are ASCII: the engine's own UTF-8 conversion
// (JSStringGetUTF8CString) goes byte by byte, several times slower on a 44 KB tunnel chunk, and
// stops at an unpaired surrogate. To the page, a text goes as it is when it is UTF-8 already, which
// a text of ASCII (a tunnel chunk) shows sixteen bytes at a time.
#include <emmintrin.h>

#include <cstdint>

#include "shell/gtk/webext/extension.h"

namespace webext {
namespace {

// Sixteen units at a time while all of them are ASCII other than NUL; returns how many it took.
size_t narrowASCII(const uint16_t* u, size_t n, char* o) {
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i zero = _mm_setzero_si128();
  size_t i = 0;
  for (; n - i >= 16; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i + 8));
    const __m128i ascii =
        _mm_and_si128(_mm_cmpeq_epi16(_mm_and_si128(a, high), zero), _mm_cmpeq_epi16(_mm_and_si128(b, high), zero));
    const __m128i nul = _mm_or_si128(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    if (_mm_movemask_epi8(_mm_andnot_si128(nul, ascii)) != 0xFFFF) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), _mm_packus_epi16(a, b));
  }
  return i;
}

// True when no byte has its high bit set, sixteen at a time.
bool isASCII(const char* p, size_t n) {
  size_t i = 0;
  __m128i any = _mm_setzero_si128();
  for (; n - i >= 16; i += 16) any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
  unsigned char rest = 0;
  for (; i < n; ++i) rest |= static_cast<unsigned char>(p[i]);
  return _mm_movemask_epi8(any) == 0 && rest < 0x80;
}

}  // namespace

// Taking the characters of a string runs no script of the page.
void appendUTF8(std::string& out, JSContextRef ctx, JSValueRef value) {
  JSStringRef string = JSValueToStringCopy(ctx, value, nullptr);
  if (!string) return;
  const size_t n = JSStringGetLength(string);
  const auto* u = reinterpret_cast<const uint16_t*>(JSStringGetCharactersPtr(string));
  const size_t start = out.size();
  out.resize_and_overwrite(start + n * 3, [&](char* buf, size_t) {
    char* o = buf + start;
    size_t i = 0;
    while (i < n) {
      const size_t plain = narrowASCII(u + i, n - i, o);
      i += plain;
      o += plain;
      if (i == n) break;
      gunichar c = u[i++];
      if (c == 0) break;
      if (c >= 0xD800 && c <= 0xDBFF && i < n && u[i] >= 0xDC00 && u[i] <= 0xDFFF)
        c = 0x10000 + ((c - 0xD800) << 10) + (u[i++] - 0xDC00u);
      else if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
      if (c < 0x80) *o++ = static_cast<char>(c);
      else o += g_unichar_to_utf8(c, o);
    }
    return static_cast<size_t>(o - buf);
  });
  JSStringRelease(string);
}

std::string validUTF8(const char* text, size_t n) {
  std::string out;
  if (isASCII(text, n)) return out;
  const char* p = text;
  const char* end = text + n;
  while (p < end) {
    const gchar* bad = nullptr;
    if (g_utf8_validate_len(p, static_cast<gsize>(end - p), &bad)) {
      if (p == text) return out;
      out.append(p, static_cast<size_t>(end - p));
      break;
    }
    out.append(p, static_cast<size_t>(bad - p));
    // GLib takes a NUL for the end of a text; here it is a character like any other.
    if (*bad == '\0') out.push_back('\0');
    else out.append("\xEF\xBF\xBD");
    p = bad + 1;
  }
  return out;
}

}  // namespace webext
