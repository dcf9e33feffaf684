// The strict JSON reader.
//
// The reader is a small single-pass scanner rather than a general parser: it fills the fields of
// one top-level object straight from the input, so a text field is copied once, from the message
// into its field (a TextRef field that needs no decoding, such as a 32 KiB base64 chunk, not even
// that), and values under unknown keys are only checked, never built. Nesting under unknown keys
// is tracked on a heap stack, so hostile depth costs one byte per level and never the call stack.
#include "core/json.h"

#include <limits>
#include <vector>

#include "core/json_scan.h"
#include "core/text.h"

namespace core::json {
namespace {

// What a null makes of a field: the empty value.
void setEmpty(std::string* s) { s->clear(); }
void setEmpty(TextRef* t) { t->refer({}); }
void setEmpty(int64_t* n) { *n = 0; }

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

  // A text that holds one object and nothing but white space around it: every member in order.
  Status members(std::vector<Member>& out) {
    skipSpace();
    if (p_ == end_) return unexpectedEnd();
    if (*p_ != '{') return failHere("se esperaba un objeto");
    ++p_;
    skipSpace();
    if (at('}')) {
      ++p_;
    } else {
      for (;;) {
        if (Status e = key()) return e;
        skipSpace();
        Member m{key_, false, {}};
        m.isText = at('"');
        if (Status e = m.isText ? string(&m.text) : skipValue()) return e;
        out.push_back(std::move(m));
        skipSpace();
        if (p_ == end_) return unexpectedEnd();
        if (*p_ == '}') {
          ++p_;
          break;
        }
        if (*p_ != ',') return failHere("se esperaba ',' o '}'");
        ++p_;
        skipSpace();
      }
    }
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
      std::visit([](auto* target) { setEmpty(target); }, f.target);
      return std::nullopt;
    }
    if (auto* s = std::get_if<std::string*>(&f.target)) return text(f, **s);
    if (auto* t = std::get_if<TextRef*>(&f.target)) return textRef(f, **t);
    return integer(f, *std::get<int64_t*>(f.target));
  }

  Status text(const Field& f, std::string& out) {
    if (!at('"')) return wrongType(f);
    out.clear();
    return string(&out);
  }

  // A value that is one plain run up to its closing quote stands in the text as it decodes.
  Status textRef(const Field& f, TextRef& out) {
    if (!at('"')) return wrongType(f);
    const char* start = p_ + 1;
    const char* stop = skipPlain(start, end_);
    if (stop != end_ && *stop == '"') {
      out.refer(std::string_view(start, static_cast<size_t>(stop - start)));
      p_ = stop + 1;
      return std::nullopt;
    }
    return string(&out.own());
  }

  // A number written as an integer that fits a signed 64-bit value.
  Status integer(const Field& f, int64_t& out) {
    if (!at('-') && !(p_ != end_ && isAsciiDigit(*p_))) return wrongType(f);
    const bool negative = at('-');
    if (negative) ++p_;
    if (p_ == end_) return unexpectedEnd();
    if (!isAsciiDigit(*p_)) return failHere("número no válido");
    // The magnitude may reach 2^63 for a negative value.
    const uint64_t limit = negative ? uint64_t(1) << 63 : uint64_t(std::numeric_limits<int64_t>::max());
    uint64_t v = 0;
    bool over = false;
    if (*p_ == '0') {
      ++p_;
    } else {
      for (; p_ != end_ && isAsciiDigit(*p_); ++p_) {
        const unsigned d = static_cast<unsigned>(*p_ - '0');
        if (v > (limit - d) / 10) over = true;
        else v = v * 10 + d;
      }
    }
    if (at('.') || at('e') || at('E')) return wrongType(f);
    if (over) return failHere("número fuera de rango para \"" + std::string(f.key) + "\"");
    out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return std::nullopt;
  }

  // Checks any number: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  Status number() {
    if (at('-')) ++p_;
    if (p_ == end_) return unexpectedEnd();
    if (!isAsciiDigit(*p_)) return failHere("número no válido");
    if (*p_ == '0') ++p_;
    else
      while (p_ != end_ && isAsciiDigit(*p_)) ++p_;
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
    if (!isAsciiDigit(*p_)) return failHere("número no válido");
    while (p_ != end_ && isAsciiDigit(*p_)) ++p_;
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
      } else if (c == '-' || isAsciiDigit(c)) {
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

Result<std::vector<Member>> readMembers(std::string_view text) {
  std::vector<Member> out;
  if (Status e = Reader(text, {}).members(out)) return fail(*e);
  return out;
}

}  // namespace core::json
