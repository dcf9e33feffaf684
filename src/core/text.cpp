// UTF-8 decoding, %q quoting and trimming.
#include "core/text.h"

#include <locale.h>
#include <clocale>
#include <cwctype>

namespace core {

char32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  len = 1;
  if (c < 0x80) return c;
  size_t n;
  char32_t r, min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    r = c & 0x1F;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    r = c & 0x0F;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    r = c & 0x07;
    min = 0x10000;
  } else return 0xFFFD;
  if (i + n > s.size()) return 0xFFFD;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (b(k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  len = n;
  return r;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// A real U+FFFD in the text is valid; only a decoding failure (len 1 on a non-ASCII byte) is not.
static bool badAt(std::string_view s, size_t i, char32_t r, size_t len) {
  return r == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
}

std::string_view cutUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t end = 0;
  for (size_t len; end < s.size(); end += len) {
    decodeRune(s, end, len);
    if (end + len > maxBytes) break;
  }
  return s.substr(0, end);
}

namespace {
// What marks the place where an excerpt was cut.
constexpr std::string_view ellipsis = "…";
}  // namespace

std::string excerpt(std::string_view s, size_t maxBytes) {
  // Replacing an invalid byte makes it three: no more than this of the start can matter.
  const std::string valid = toValidUTF8(s.substr(0, maxBytes + 1));
  if (valid.size() <= maxBytes && s.size() <= maxBytes) return valid;
  if (maxBytes < ellipsis.size()) return std::string(cutUTF8(valid, maxBytes));
  return std::string(cutUTF8(valid, maxBytes - ellipsis.size())) + std::string(ellipsis);
}

std::string quoteExcerpt(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return quote(s);
  const size_t room = maxBytes > ellipsis.size() ? maxBytes - ellipsis.size() : 0;
  return quote(std::string(cutUTF8(s, room)) + std::string(ellipsis));
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  size_t copied = 0;  // s up to here is in out already
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    const char32_t r = decodeRune(s, i, len);
    if (badAt(s, i, r, len)) {
      out.append(s.substr(copied, i - copied));
      appendRune(out, 0xFFFD);
      copied = i + 1;
    }
    i += len;
  }
  if (copied == 0) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

// Character classes come from glibc's Unicode tables for C.UTF-8, independent of the process locale.
static locale_t utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r == 0xFFFD) return true;
  locale_t loc = utf8Locale();
  if (!loc) return false;
  // iswprint counts the Unicode spaces as printable; only the ASCII space is.
  return iswprint_l(static_cast<wint_t>(r), loc) && !iswspace_l(static_cast<wint_t>(r), loc) && r != 0xA0;
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0: return true;
  }
  if (r < 0x100) return false;
  locale_t loc = utf8Locale();
  return loc && iswspace_l(static_cast<wint_t>(r), loc);
}

void appendHex(std::string& out, uint32_t v, int digits, HexCase letters) {
  const char* const hex = letters == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(v >> shift) & 15];
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = decodeRune(s, i, len);
    if (badAt(s, i, r, len)) {
      const auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      appendHex(out, c, 2);
      i += 1;
      continue;
    }
    i += len;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
    }
    if (isPrint(r)) {
      appendRune(out, r);
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      appendHex(out, r, 2);
    } else {
      const bool big = r > 0xFFFF;
      out += big ? "\\U" : "\\u";
      appendHex(out, r, big ? 8 : 4);
    }
  }
  out += '"';
  return out;
}

std::string trimSpace(std::string_view s) {
  size_t start = 0, end = s.size();
  while (start < end) {
    size_t len;
    char32_t r = decodeRune(s, start, len);
    if (!isSpace(r)) break;
    start += len;
  }
  while (end > start) {
    // Step back to the start of the last sequence.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    size_t len;
    char32_t r = decodeRune(s, k, len);
    if (k + len != end || !isSpace(r)) break;
    end = k;
  }
  return std::string(s.substr(start, end - start));
}

static char32_t foldRune(std::string_view s, size_t& i) {
  size_t len;
  char32_t r = decodeRune(s, i, len);
  i += len;
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r == 0x212A) return 'k';
  if (r == 0x017F) return 's';
  return r;
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Two ASCII bytes fold on their own (the common case: page-message keys); anything else is
    // read as a whole character.
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
    if ((x | y) < 0x80) {
      const unsigned lower = x | 0x20;
      if (x != y && (lower != (y | 0x20u) || lower < 'a' || lower > 'z')) return false;
      ++i, ++j;
      continue;
    }
    if (foldRune(a, i) != foldRune(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace core
