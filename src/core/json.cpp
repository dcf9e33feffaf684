// The strict JSON reader and the string literal writer.
//
// The reader is a small single-pass scanner rather than a general parser: it fills the fields of
// one top-level object straight from the input, so a text field is copied once, from the message
// into its field (a TextRef field that needs no decoding, such as a 32 KiB base64 chunk, not even
// that), and values under unknown keys are only checked, never built. Nesting under unknown keys
// is tracked on a heap stack, so hostile depth costs one byte per level and never the call stack.
#include "core/json.h"

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "core/text.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace core::json {
namespace {

// Bytes that end a plain run inside a string: the quote, the backslash, control characters and
// every non-ASCII byte (checked as UTF-8 one sequence at a time).
constexpr std::array<bool, 256> makeStringStops() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}
constexpr auto stringStops = makeStringStops();

// skipPlain: the first string stop (see above) at or after p, or the end. Plain runs (a 32 KiB
// base64 chunk, say) are screened a block at a time, with AVX2 where the processor has it and SSE2
// otherwise. With bit 1 flipped the quote becomes 0x20 while control characters stay below it, so
// one signed compare (x ^ 2) <= 0x20 catches the quote, control characters and every byte from
// 0x80 on; the backslash takes a compare of its own. The stops of a whole block are gathered
// before the one test that leaves the loop (with AVX2 as the signed minimum of the bytes, the
// backslash marked as -1), and the last bytes are looked at one by one.
const char* skipBytes(const char* p, const char* end) {
  while (p != end && !stringStops[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

#if defined(__x86_64__)
const char* skipPlainSSE2(const char* p, const char* end) {
  const __m128i two = _mm_set1_epi8(2), backslash = _mm_set1_epi8('\\'), above = _mm_set1_epi8(0x21);
  auto stops = [&](const char* q) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    return _mm_or_si128(_mm_cmpgt_epi8(above, _mm_xor_si128(x, two)), _mm_cmpeq_epi8(x, backslash));
  };
  for (; end - p >= 64; p += 64) {
    const __m128i any = _mm_or_si128(_mm_or_si128(stops(p), stops(p + 16)), _mm_or_si128(stops(p + 32), stops(p + 48)));
    if (_mm_movemask_epi8(any)) break;
  }
  for (; end - p >= 16; p += 16)
    if (const int m = _mm_movemask_epi8(stops(p))) return p + std::countr_zero(static_cast<unsigned>(m));
  return skipBytes(p, end);
}

#define ULVO_AVX2 __attribute__((target("avx2")))
ULVO_AVX2 inline __m256i load32(const char* q) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)); }
ULVO_AVX2 inline __m256i flipped(__m256i x) { return _mm256_xor_si256(x, _mm256_set1_epi8(2)); }
ULVO_AVX2 inline __m256i isBackslash(__m256i x) { return _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\\')); }
ULVO_AVX2 inline __m256i atMost0x20(__m256i x) { return _mm256_cmpgt_epi8(_mm256_set1_epi8(0x21), x); }
// The flipped byte, or -1 for a backslash: at most 0x20 exactly for the string stops.
ULVO_AVX2 inline __m256i marked(__m256i x) { return _mm256_or_si256(flipped(x), isBackslash(x)); }

ULVO_AVX2 inline int stopMask(__m256i x) { return _mm256_movemask_epi8(atMost0x20(marked(x))); }

ULVO_AVX2 const char* skipPlainAVX2(const char* p, const char* end) {
  // One unaligned look at the start, then on from the next 32-byte boundary, where no load
  // straddles two cache lines.
  if (end - p >= 160) {
    if (const int m = stopMask(load32(p))) return p + std::countr_zero(static_cast<unsigned>(m));
    p += 32 - (reinterpret_cast<uintptr_t>(p) & 31);
  }
  // Over a block only the smallest marked byte matters, so one compare serves four loads.
  for (; end - p >= 128; p += 128) {
    const __m256i a = load32(p), b = load32(p + 32), c = load32(p + 64), d = load32(p + 96);
    const __m256i least =
        _mm256_min_epi8(_mm256_min_epi8(marked(a), marked(b)), _mm256_min_epi8(marked(c), marked(d)));
    if (_mm256_movemask_epi8(atMost0x20(least))) break;
  }
  for (; end - p >= 32; p += 32)
    if (const int m = stopMask(load32(p))) return p + std::countr_zero(static_cast<unsigned>(m));
  return skipPlainSSE2(p, end);
}
#undef ULVO_AVX2

using skipFn = const char* (*)(const char*, const char*);
skipFn chooseSkipPlain() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? skipPlainAVX2 : skipPlainSSE2;
}

const char* skipPlain(const char* p, const char* end) {
  static const skipFn best = chooseSkipPlain();
  return best(p, end);
}
#else
const char* skipPlain(const char* p, const char* end) { return skipBytes(p, end); }
#endif

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  Reader(std::string_view text, std::span<const Field> fields)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), fields_(fields) {}

  Status document(Trailing trailing) {
    skipSpace();
    if (p_ == end_) return unexpectedEnd();
    if (*p_ == '{') {
      if (Status e = object()) return e;
    } else if (!literal("null")) {
      return failHere("se esperaba un objeto");
    }
    if (trailing == Trailing::ignored) return std::nullopt;
    skipSpace();
    if (p_ != end_) return failHere("datos tras el valor");
    return std::nullopt;
  }

 private:
  Error failHere(std::string_view what) const {
    return Error("json: " + std::string(what) + " en la posición " + std::to_string(p_ - begin_));
  }
  Error unexpectedEnd() const { return Error("json: fin inesperado del texto"); }
  Error wrongType(const Field& f) const { return failHere("tipo no válido para \"" + std::string(f.key) + "\""); }

  bool at(char c) const { return p_ != end_ && *p_ == c; }

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  Status expect(char c) {
    skipSpace();
    if (p_ == end_) return unexpectedEnd();
    if (*p_ != c) return failHere(std::string("se esperaba '") + c + "'");
    ++p_;
    return std::nullopt;
  }

  // The top-level object: each member goes to its field, or is checked and skipped.
  Status object() {
    ++p_;
    skipSpace();
    if (at('}')) {
      ++p_;
      return std::nullopt;
    }
    for (;;) {
      if (Status e = key()) return e;
      skipSpace();
      const Field* f = nullptr;
      for (const Field& candidate : fields_)
        if (equalFold(key_, candidate.key)) f = &candidate;
      if (Status e = f ? fieldValue(*f) : skipValue()) return e;
      skipSpace();
      if (p_ == end_) return unexpectedEnd();
      if (*p_ == '}') {
        ++p_;
        return std::nullopt;
      }
      if (*p_ != ',') return failHere("se esperaba ',' o '}'");
      ++p_;
      skipSpace();
    }
  }

  // A member name and its colon; the name is left in key_.
  Status key() {
    if (p_ == end_) return unexpectedEnd();
    if (*p_ != '"') return failHere("se esperaba un nombre entre comillas");
    key_.clear();
    if (Status e = string(&key_)) return e;
    return expect(':');
  }

  // The value of a known field. A repeated key sets the field again, null included, so the last
  // value always wins.
  Status fieldValue(const Field& f) {
    if (literal("null")) {
      if (f.type == Field::Type::text) static_cast<std::string*>(f.target)->clear();
      else if (f.type == Field::Type::textRef) static_cast<TextRef*>(f.target)->refer({});
      else *static_cast<int64_t*>(f.target) = 0;
      return std::nullopt;
    }
    if (f.type == Field::Type::text) {
      if (!at('"')) return wrongType(f);
      auto* s = static_cast<std::string*>(f.target);
      s->clear();
      return string(s);
    }
    if (f.type == Field::Type::textRef) {
      if (!at('"')) return wrongType(f);
      auto* t = static_cast<TextRef*>(f.target);
      // A value that is one plain run up to its closing quote stands in the text as it decodes.
      const char* start = p_ + 1;
      const char* stop = skipPlain(start, end_);
      if (stop != end_ && *stop == '"') {
        t->refer(std::string_view(start, static_cast<size_t>(stop - start)));
        p_ = stop + 1;
        return std::nullopt;
      }
      return string(&t->own());
    }
    if (!at('-') && !(p_ != end_ && isDigit(*p_))) return wrongType(f);
    return integer(f, static_cast<int64_t*>(f.target));
  }

  // A number written as an integer that fits a signed 64-bit value.
  Status integer(const Field& f, int64_t* out) {
    const bool negative = at('-');
    if (negative) ++p_;
    if (p_ == end_) return unexpectedEnd();
    if (!isDigit(*p_)) return failHere("número no válido");
    // The magnitude may reach 2^63 for a negative value.
    const uint64_t limit = negative ? uint64_t(1) << 63 : uint64_t(std::numeric_limits<int64_t>::max());
    uint64_t v = 0;
    bool over = false;
    if (*p_ == '0') {
      ++p_;
    } else {
      for (; p_ != end_ && isDigit(*p_); ++p_) {
        const unsigned d = static_cast<unsigned>(*p_ - '0');
        if (v > (limit - d) / 10) over = true;
        else v = v * 10 + d;
      }
    }
    if (at('.') || at('e') || at('E')) return wrongType(f);
    if (over) return failHere("número fuera de rango para \"" + std::string(f.key) + "\"");
    *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return std::nullopt;
  }

  // Checks any number: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  Status number() {
    if (at('-')) ++p_;
    if (p_ == end_) return unexpectedEnd();
    if (!isDigit(*p_)) return failHere("número no válido");
    if (*p_ == '0') ++p_;
    else
      while (p_ != end_ && isDigit(*p_)) ++p_;
    if (at('.')) {
      ++p_;
      if (Status e = digits()) return e;
    }
    if (at('e') || at('E')) {
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (Status e = digits()) return e;
    }
    return std::nullopt;
  }
  Status digits() {
    if (p_ == end_) return unexpectedEnd();
    if (!isDigit(*p_)) return failHere("número no válido");
    while (p_ != end_ && isDigit(*p_)) ++p_;
    return std::nullopt;
  }

  // A string at p_ (on its opening quote), appended to *out when out is given, otherwise only
  // checked. Escapes are decoded; a lone surrogate escape and any byte that is not part of valid
  // UTF-8 become U+FFFD.
  Status string(std::string* out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      p_ = skipPlain(p_, end_);
      if (out && p_ != run) out->append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) return unexpectedEnd();
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return std::nullopt;
      }
      if (c == '\\') {
        if (Status e = escape(out)) return e;
      } else if (c < 0x20) {
        return failHere("carácter de control en un texto");
      } else {
        size_t len;
        const char32_t r = decodeRune(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0, len);
        if (out) {
          if (r == 0xFFFD && len == 1) appendRune(*out, 0xFFFD);
          else out->append(p_, len);
        }
        p_ += len;
      }
    }
  }

  bool hex4(const char* q, uint32_t& v) const {
    if (end_ - q < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hexValue(q[k]);
      if (h < 0) return false;
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    return true;
  }

  Status escape(std::string* out) {
    ++p_;
    if (p_ == end_) return unexpectedEnd();
    char simple = 0;
    switch (*p_) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return failHere("secuencia de escape no válida");
    }
    if (simple) {
      ++p_;
      if (out) *out += simple;
      return std::nullopt;
    }
    uint32_t u;
    if (!hex4(p_ + 1, u)) return end_ - p_ < 5 ? unexpectedEnd() : failHere("secuencia \\u no válida");
    p_ += 5;
    char32_t r = u;
    if (u >= 0xD800 && u < 0xDC00) {
      // A high surrogate makes a character only with a low surrogate escape right after it;
      // otherwise it stands alone and what follows is read on its own.
      uint32_t low;
      if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && hex4(p_ + 2, low) && low >= 0xDC00 && low < 0xE000) {
        r = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        p_ += 6;
      } else {
        r = 0xFFFD;
      }
    } else if (u >= 0xDC00 && u < 0xE000) {
      r = 0xFFFD;
    }
    if (out) appendRune(*out, r);
    return std::nullopt;
  }

  // Checks one value of any type and moves past it.
  Status skipValue() {
    std::vector<char> open;  // the closing bracket of each container we are in
    for (;;) {
      skipSpace();
      if (p_ == end_) return unexpectedEnd();
      const char c = *p_;
      bool scalar = true;
      if (c == '{' || c == '[') {
        ++p_;
        skipSpace();
        const char close = c == '{' ? '}' : ']';
        if (at(close)) {
          ++p_;
        } else {
          open.push_back(close);
          if (close == '}')
            if (Status e = key()) return e;
          scalar = false;
        }
      } else if (c == '"') {
        if (Status e = string(nullptr)) return e;
      } else if (c == '-' || isDigit(c)) {
        if (Status e = number()) return e;
      } else if (!literal("true") && !literal("false") && !literal("null")) {
        return failHere("valor no válido");
      }
      if (!scalar) continue;
      // After a complete value: close containers until one goes on with a comma.
      for (;;) {
        if (open.empty()) return std::nullopt;
        skipSpace();
        if (p_ == end_) return unexpectedEnd();
        if (*p_ == open.back()) {
          ++p_;
          open.pop_back();
          continue;
        }
        if (*p_ != ',') return failHere("se esperaba ',' o un cierre");
        ++p_;
        skipSpace();
        if (open.back() == '}')
          if (Status e = key()) return e;
        break;
      }
    }
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  std::span<const Field> fields_;
  std::string key_;
};

}  // namespace

Status decodeObject(std::string_view text, std::span<const Field> fields, Trailing trailing) {
  return Reader(text, fields).document(trailing);
}

namespace {

// What each byte becomes in a string literal: 0 itself, 1 a short escape or \u00XX, 2 the start of
// a non-ASCII sequence to check.
constexpr std::array<uint8_t, 256> makeLiteralClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') t[c] = 1;
    else if (c >= 0x80) t[c] = 2;
  }
  return t;
}
constexpr auto literalClasses = makeLiteralClasses();

}  // namespace

void appendStringLiteral(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no escape in one go.
    size_t run = i;
    while (run < s.size() && literalClasses[static_cast<unsigned char>(s[run])] == 0) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t len;
      char32_t r = decodeRune(s, i, len);
      if (r == 0x2028) out += "\\u2028";
      else if (r == 0x2029) out += "\\u2029";
      else if (r == 0xFFFD && len == 1) out += "\xEF\xBF\xBD";
      else out.append(s.data() + i, len);
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:  // other control characters and < > &
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    ++i;
  }
  out += '"';
}

std::string stringLiteral(std::string_view text) {
  std::string out;
  appendStringLiteral(out, text);
  return out;
}

}  // namespace core::json
