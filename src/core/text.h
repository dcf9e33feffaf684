// Small text helpers shared by every module: UTF-8 checks, quoting, trimming.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace core {

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets `len` to the bytes used;
// an invalid or truncated sequence gives U+FFFD with len 1 (so each bad byte is replaced once).
char32_t decodeRune(std::string_view s, size_t i, size_t& len);
void appendRune(std::string& out, char32_t r);
// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD: the text itself
// exactly when it is valid UTF-8.
std::string toValidUTF8(std::string_view s);
// The longest start of the text that is at most `maxBytes` long and ends on a character boundary
// (each invalid byte counts as a character of its own).
std::string_view cutUTF8(std::string_view s, size_t maxBytes);

// How much of a text from outside (a program's output, a server's message, a name in a package)
// an error, a dialog or the log carries: enough to tell what went wrong, never so much that
// laying it out or writing it holds anything up.
inline constexpr size_t excerptBytes = 512;
// The start of such a text: valid UTF-8 (each invalid byte as U+FFFD), at most `maxBytes` long,
// cut at a character boundary and ending in "…" where it was cut.
std::string excerpt(std::string_view s, size_t maxBytes = excerptBytes);

// A name from outside (an entry of a package, say) in an error: quote's form of at most its first
// `maxBytes` bytes, cut at a character boundary and ending in "…" inside the quotes where it was cut.
std::string quoteExcerpt(std::string_view s, size_t maxBytes = excerptBytes);

// The letters of hexadecimal digits: lower case (escapes, digests) or upper case (a URL's %XX).
enum class HexCase { lower, upper };
// Appends the `digits` lowest hexadecimal digits of `v`, the most significant first.
void appendHex(std::string& out, uint32_t v, int digits, HexCase letters = HexCase::lower);

// ASCII character classes, whatever the locale: what protocols and file formats mean by them.
constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isAsciiAlnum(char c) { return isAsciiDigit(c) || isAsciiLetter(c); }
constexpr bool isHexDigit(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A text in double quotes with backslash escapes (the %q of the messages): \" \\ \n \t and the
// other C escapes, \xNN for control characters and bytes that are not UTF-8, \uNNNN for other
// characters that do not print; printable characters as they are.
std::string quote(std::string_view s);
// True when `r` prints: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t r);
// True for Unicode white space.
bool isSpace(char32_t r);

// The text without Unicode white space at both ends.
std::string trimSpace(std::string_view s);

// ASCII letter-case insensitive comparison, with the two non-ASCII letters that fold to ASCII
// (U+212A KELVIN SIGN as k, U+017F LONG S as s), as JSON readers match object keys.
bool equalFold(std::string_view a, std::string_view b);
// The text with ASCII letters in lower case (URL schemes and host names); other bytes unchanged.
std::string asciiLower(std::string_view s);

}  // namespace core
