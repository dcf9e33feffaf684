// The vector loops of base64, for processors with AVX2 (the caller checks).
#pragma once

#include <cstddef>

namespace core::base64::avx2 {

// Decodes 32-character blocks of alphabet characters from `in` (holding `n` characters) into
// `out`, stopping before the first block that holds anything else (a line break, "=", a byte
// outside the alphabet) or when fewer than 44 characters are left; returns the characters
// consumed, a multiple of 32, of which three quarters of the bytes were written. Stores run up to
// 8 bytes past the decoded ones, so `out` must have that room: the room a buffer of three bytes
// per four characters of the text keeps while 44 characters are left.
size_t decodeBlocks(const unsigned char* in, size_t n, char* out);

// Encodes 24-byte blocks of `in` (holding `n` bytes) into 32 characters each, while at least 28
// bytes are left (every block is read with two 16-byte loads, the second 12 bytes on); returns
// the bytes consumed, a multiple of 24, for which four characters per three bytes were written.
size_t encodeBlocks(const unsigned char* in, size_t n, char* out);

}  // namespace core::base64::avx2
