// The strict JSON reader used for page messages, config.json and the release manifest, and the
// JSON string literal the host writes into every script and file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core::json {

// One field of a record: its key (matched without regard to letter case) and where the value goes.
struct Field {
  enum class Type { text, integer };
  std::string_view key;
  Type type;
  void* target;  // std::string* for text, int64_t* for integer
};
inline Field textField(std::string_view key, std::string* s) { return {key, Field::Type::text, s}; }
inline Field intField(std::string_view key, int64_t* n) { return {key, Field::Type::integer, n}; }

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
// - a text field takes only a string or null; an integer field only a number written as an integer
//   (no fraction, no exponent) that fits a signed 64-bit value, or null;
// - string escapes are the standard ones; a lone surrogate escape and bytes that are not UTF-8
//   become U+FFFD.
// Any error leaves the fields in an unspecified state; callers start from a fresh record.
Status decodeObject(std::string_view text, std::span<const Field> fields, Trailing trailing);

// The JSON string literal of a text, also a valid script string literal: quotes, backslash and
// control characters escaped, "<", ">", "&", U+2028 and U+2029 as \u escapes, bytes that are not
// UTF-8 as U+FFFD.
std::string stringLiteral(std::string_view text);
void appendStringLiteral(std::string& out, std::string_view text);

}  // namespace core::json
