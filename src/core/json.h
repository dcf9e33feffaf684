// JSON in both directions: the strict reader of page messages, config.json and the release
// manifest (json_read.cpp), and the writer of the string literal the host puts into every script
// and file and of the objects it sends pages (json_write.cpp).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"

namespace core::json {

// A text value that refers to the value where it stands in the JSON text when the value needed no
// decoding (no escape, nothing but ASCII), so that a long one (a 32 KiB chunk of base64) is never
// copied; otherwise it holds the decoded value. A reference is valid while the JSON text is.
class TextRef {
 public:
  TextRef() = default;
  TextRef(std::string text) : own_(std::move(text)), owned_(true) {}
  TextRef(const char* text) : TextRef(std::string(text)) {}

  std::string_view view() const { return owned_ ? std::string_view(own_) : ref_; }
  operator std::string_view() const { return view(); }
  bool empty() const { return view().empty(); }
  friend bool operator==(const TextRef& a, const TextRef& b) { return a.view() == b.view(); }

  // For the reader: refer to text that stays in place, or hold a value of its own.
  void refer(std::string_view text) {
    ref_ = text;
    own_.clear();
    owned_ = false;
  }
  std::string& own() {
    ref_ = {};
    own_.clear();
    owned_ = true;
    return own_;
  }

 private:
  std::string_view ref_;
  std::string own_;
  bool owned_ = false;
};

// One field of a record: its key (matched without regard to letter case) and where the value
// goes, whose type says what the field takes: a text, a text read in place, or an integer.
struct Field {
  std::string_view key;
  std::variant<std::string*, TextRef*, int64_t*> target;
};
inline Field textField(std::string_view key, std::string* s) { return {key, s}; }
inline Field textRefField(std::string_view key, TextRef* t) { return {key, t}; }
inline Field intField(std::string_view key, int64_t* n) { return {key, n}; }

// What may follow the value.
enum class Trailing {
  forbidden,  // only white space (page messages, config.json)
  ignored,    // anything: bytes after the first complete value are not read (the manifest)
};

// Decodes one JSON value into the fields:
// - the text holds exactly one value, with white space around it (what may follow is `trailing`);
// - the value must be an object or null (null sets nothing);
// - keys are matched to fields ignoring letter case; unknown keys are skipped whatever their value;
//   a repeated key sets its field again, so the last value wins (null sets the empty value);
// - a text field (either kind) takes only a string or null; an integer field only a number written
//   as an integer (no fraction, no exponent) that fits a signed 64-bit value, or null;
// - string escapes are the standard ones; a lone surrogate escape and bytes that are not UTF-8
//   become U+FFFD.
// Any error leaves the fields in an unspecified state; callers start from a fresh record.
Status decodeObject(std::string_view text, std::span<const Field> fields, Trailing trailing);

// One member of an object, for a reader that must tell each key and each value apart (the
// administrator's policies): the key as decoded and, when the value is a string, its text.
struct Member {
  std::string key;
  bool isText = false;
  std::string text;  // the decoded string; empty for a value of another type
};
// The members of the one object a text holds (white space around it only), in the order written,
// repeated keys included. Strings decode as for decodeObject; values of other types are only
// checked. An error for anything but an object.
Result<std::vector<Member>> readMembers(std::string_view text);

// The JSON string literal of a text, also a valid script string literal: quotes, backslash and
// control characters escaped, "<", ">", "&", U+2028 and U+2029 as \u escapes, bytes that are not
// UTF-8 as U+FFFD.
std::string stringLiteral(std::string_view text);
void appendStringLiteral(std::string& out, std::string_view text);

// The JSON text of an object: members in ascending name order, no white space, texts written as
// by stringLiteral, lists as arrays. Empty when the object cannot be written (not an object, or
// holding a value other than text, integer, boolean, null, list or object).
std::string objectText(const nlohmann::json& obj);

}  // namespace core::json
