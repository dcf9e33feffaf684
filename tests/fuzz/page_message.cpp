// The page-message reader: whatever it accepts is JSON by the grammar, and the record it gives, written out again
// (by nlohmann's writer and by the host's own) and read back, is the same record.
#include <cctype>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.h"
#include "host/bridge.h"
#include "host/messages.h"

namespace {

nlohmann::json toJSON(const pageMsg& m) {
  return {{"op", m.Op},     {"url", m.URL},   {"id", m.ID},     {"text", m.Text}, {"name", m.Name}, {"size", m.Size},
          {"data", m.Data}, {"path", m.Path}, {"kind", m.Kind}, {"port", m.Port}, {"user", m.User}};
}

// The JSON grammar of RFC 8259, by recursive descent: the reference for what is JSON at all.
// (nlohmann's own check is stricter: it refuses lone surrogate escapes and numbers beyond double.)
class Grammar {
 public:
  explicit Grammar(std::string_view s) : s_(s) {}
  bool text() {
    ws();
    if (!value(0)) return false;
    ws();
    return i_ == s_.size();
  }

 private:
  bool value(int depth) {
    if (depth > 10000 || i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }
  bool object(int depth) {
    ++i_;
    ws();
    if (eat('}')) return true;
    do {
      ws();
      if (!string()) return false;
      ws();
      if (!eat(':')) return false;
      ws();
      if (!value(depth + 1)) return false;
      ws();
    } while (eat(','));
    return eat('}');
  }
  bool array(int depth) {
    ++i_;
    ws();
    if (eat(']')) return true;
    do {
      ws();
      if (!value(depth + 1)) return false;
      ws();
    } while (eat(','));
    return eat(']');
  }
  bool string() {
    if (!eat('"')) return false;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k)
          if (i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_++]))) return false;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  bool number() {
    eat('-');
    if (!eat('0') && !digits()) return false;
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool digits() {
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void ws() {
    while (i_ < s_.size() && std::string_view(" \t\n\r").find(s_[i_]) != std::string_view::npos) ++i_;
  }

  std::string_view s_;
  size_t i_ = 0;
};

bool same(const pageMsg& a, const pageMsg& b) {
  return a.Op == b.Op && a.URL == b.URL && a.ID == b.ID && a.Text == b.Text && a.Name == b.Name && a.Size == b.Size &&
         a.Data == b.Data && a.Path == b.Path && a.Kind == b.Kind && a.Port == b.Port && a.User == b.User;
}

void roundTrip(std::string_view in, const pageMsg& first, const std::string& written, const char* writer) {
  const auto again = decodePageMsg(written);
  fuzz::check(again.has_value(), writer, in, again ? written : written + " -> " + again.error().text());
  fuzz::check(same(first, *again), writer, in, toJSON(*again).dump(), toJSON(first).dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::asText(data, size);
  const std::string valid = core::toValidUTF8(in);
  const bool isJSON = Grammar(valid).text();
  // The reference itself: nlohmann is stricter than the grammar, never looser.
  // (nlohmann reads a NUL as the end of the text, so only texts without one are compared.)
  if (valid.find('\0') == std::string::npos && nlohmann::json::accept(valid))
    fuzz::check(isJSON, "the grammar accepts what nlohmann accepts", in);

  const auto msg = decodePageMsg(in);
  if (!msg) return 0;
  // The reader is stricter than JSON, never looser.
  fuzz::check(isJSON, "accepted text is JSON", in);

  const nlohmann::json obj = toJSON(*msg);
  for (const auto& [k, v] : obj.items())
    if (v.is_string()) fuzz::check(fuzz::validUTF8(v.get_ref<const std::string&>()), "fields are valid UTF-8", in, k);
  roundTrip(in, *msg, obj.dump(), "re-read after nlohmann's writer gives the same record");
  roundTrip(in, *msg, core::json::objectText(obj), "re-read after objectText gives the same record");
  return 0;
}
