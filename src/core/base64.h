// Base64 with the standard alphabet of RFC 4648 and "=" padding, both directions of the bridge.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core::base64 {

std::string encode(std::string_view bytes);
// Appends the encoding of `bytes` to `out`.
void encodeTo(std::string& out, std::string_view bytes);

// The length of the encoding of `n` bytes.
constexpr size_t encodedSize(size_t n) { return (n + 2) / 3 * 4; }
// Writes the encoding of `bytes` to `out`, which must hold encodedSize(bytes.size()) characters;
// returns that number. No NUL is written.
size_t encodeInto(char* out, std::string_view bytes);

// Decodes standard base64 with the padding required; line feeds and carriage returns anywhere in
// the text are skipped. Any other character, a missing or misplaced "=", or a length that is not a
// multiple of four is an error naming the offending position.
Result<std::string> decode(std::string_view text);
// Decodes into `out` (replacing its content; emptied on error); returns the error, if any.
Status decodeTo(std::string& out, std::string_view text);

// The most bytes a text of `textSize` characters can decode to.
constexpr size_t maxDecodedSize(size_t textSize) { return textSize / 4 * 3; }
// Decodes into the caller's buffer, which must hold maxDecodedSize(text.size()) bytes; returns
// the number of bytes written.
Result<size_t> decodeInto(std::span<char> out, std::string_view text);

// The loops that encode long runs of bytes and decode long runs of alphabet characters: the
// vector ones where the processor has AVX2, else the portable ones. Every text decodes to the same
// bytes or the same error, and all bytes encode to the same text, with either.
enum class Loop { portable, avx2 };
// The loop encodeInto, decodeInto and the others use.
Loop loopInUse();
// Whether this processor can run the loop.
bool canRun(Loop loop);
// decodeInto and encodeInto with the given loop, which must be one this processor can run (tests,
// benchmarks).
Result<size_t> decodeIntoWith(Loop loop, std::span<char> out, std::string_view text);
size_t encodeIntoWith(Loop loop, char* out, std::string_view bytes);

}  // namespace core::base64
