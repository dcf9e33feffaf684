// The JSON the host writes: string literals, and the texts of the objects it sends pages.
#include "core/json.h"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace core::json {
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
        out += "\\u";
        appendHex(out, c, 4);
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

namespace {

bool appendValue(std::string& out, const nlohmann::json& v) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::null: out += "null"; return true;
    case Type::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case Type::number_integer: out += std::to_string(v.get<int64_t>()); return true;
    case Type::number_unsigned: out += std::to_string(v.get<uint64_t>()); return true;
    case Type::string: appendStringLiteral(out, v.get_ref<const std::string&>()); return true;
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (!appendValue(out, e)) return false;
      }
      out += ']';
      return true;
    }
    case Type::object: {
      // nlohmann::json keeps members in a std::map: ascending name order.
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        appendStringLiteral(out, k);
        out += ':';
        if (!appendValue(out, e)) return false;
      }
      out += '}';
      return true;
    }
    default:  // floating point and binary values are never sent
      return false;
  }
}

}  // namespace

std::string objectText(const nlohmann::json& obj) {
  std::string out;
  if (!obj.is_object() || !appendValue(out, obj)) return {};
  return out;
}

}  // namespace core::json
