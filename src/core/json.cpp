// The strict JSON reader (a SAX handler over nlohmann-json) and the string literal writer.
#include "core/json.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace core::json {
namespace {

// Receives the parser's events and fills the fields of the top-level object.
class FieldSax {
 public:
  explicit FieldSax(std::span<const Field> fields) : fields_(fields) {}

  std::string error;

  bool null() { return value(nullptr, nullptr, false); }
  bool boolean(bool) { return scalar("booleano"); }
  bool number_integer(int64_t n) { return value(nullptr, &n, true); }
  bool number_unsigned(uint64_t n) {
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      if (depth_ == 1 && current_) return fail("número fuera de rango para " + std::string(current_->key));
      return skipped();
    }
    int64_t v = static_cast<int64_t>(n);
    return value(nullptr, &v, true);
  }
  bool number_float(double, const std::string&) { return scalar("número con decimales"); }
  bool string(std::string& s) { return value(&s, nullptr, false); }
  bool binary(nlohmann::json::binary_t&) { return fail("valor binario"); }
  bool start_object(size_t) {
    if (depth_ == 0) {
      seenTop_ = true;
      ++depth_;
      return true;
    }
    return open();
  }
  bool key(std::string& k) {
    if (depth_ == 1) {
      current_ = nullptr;
      for (const Field& f : fields_)
        if (equalFold(k, f.key)) current_ = &f;
    }
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) {
    if (depth_ == 0) return fail("se esperaba un objeto");
    return open();
  }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  bool fail(std::string e) {
    if (error.empty()) error = std::move(e);
    return false;
  }
  bool skipped() {
    if (depth_ == 1) current_ = nullptr;
    return true;
  }
  // A nested object or array: an error for a known field, skipped for an unknown key.
  bool open() {
    if (depth_ == 1 && current_) return fail("tipo no válido para " + std::string(current_->key));
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool scalar(const char* what) {
    if (depth_ == 0) return fail(std::string("se esperaba un objeto, no ") + what);
    if (depth_ == 1 && current_) return fail("tipo no válido para " + std::string(current_->key));
    return skipped();
  }
  // A string (s), an integer (n) or null (neither) at the current position.
  bool value(std::string* s, int64_t* n, bool isInt) {
    if (depth_ == 0) {
      if (!s && !isInt) {
        seenTop_ = true;  // top-level null: a record with every field empty
        return true;
      }
      return fail("se esperaba un objeto");
    }
    if (depth_ > 1 || !current_) return skipped();
    const Field& f = *current_;
    current_ = nullptr;
    if (!s && !isInt) return true;  // null keeps the empty value
    if (f.type == Field::Type::text) {
      if (!s) return fail("tipo no válido para " + std::string(f.key));
      *static_cast<std::string*>(f.target) = std::move(*s);
    } else {
      if (!isInt) return fail("tipo no válido para " + std::string(f.key));
      *static_cast<int64_t*>(f.target) = *n;
    }
    return true;
  }

  std::span<const Field> fields_;
  const Field* current_ = nullptr;
  int depth_ = 0;
  bool seenTop_ = false;
};

}  // namespace

Status decodeObject(std::string_view text, std::span<const Field> fields, Trailing trailing) {
  std::string owned;
  if (!validUTF8(text)) {
    owned = toValidUTF8(text);
    text = owned;
  }
  FieldSax sax(fields);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                                      trailing == Trailing::forbidden);
  if (!ok) return Error(sax.error.empty() ? "json: entrada no válida" : "json: " + sax.error);
  return std::nullopt;
}

void appendStringLiteral(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no escape in one go.
    size_t run = i;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80) break;
      ++run;
    }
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
      default:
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
  out.reserve(text.size() + 2);
  appendStringLiteral(out, text);
  return out;
}

}  // namespace core::json
