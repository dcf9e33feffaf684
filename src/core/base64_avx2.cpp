// The AVX2 loops of base64: 32 characters to 24 bytes at a time, and back.
//
// Encoding: each 128-bit lane takes 12 bytes, four quanta of three; a shuffle spreads every
// quantum over 32 bits as the bytes B1 B0 B2 B1, where two masked multiplies (a high and a low
// one, each 16 bits wide) bring its four six-bit values to one byte each. A value becomes its
// character by adding an offset chosen per range (A-Z, a-z, 0-9, "+", "/"): a saturated
// subtraction and a comparison give the range's index into a table of the offsets.
//
// Decoding:
// Each character splits into its high and low nibble. Validity: the high nibbles fall into five
// classes whose characters are valid for the same low nibbles (0x4_ and 0x6_ both from 1 to F,
// 0x5_ and 0x7_ from 0 to A, 0x3_ from 0 to 9, 0x2_ only B and F, the rest never); one table
// gives the class bit of a high nibble, another for each low nibble the classes in which it is
// valid, and a character is valid when its class is among those. Value: the alphabet's ranges
// are each a fixed offset from the character (A-Z, a-z, 0-9, "+", "/"), chosen by the high
// nibble, with "/" moved onto an entry of its own. Packing: multiply-adds join pairs of six-bit
// values into twelve bits and pairs of those into the 24 bits of a quantum, and a shuffle puts
// the three bytes of every quantum in order.
#include "core/base64_avx2.h"

#include <array>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>

namespace core::base64::avx2 {
namespace {

constexpr bool isAlphabet(int c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Class bit of each high nibble.
constexpr std::array<uint8_t, 16> classOf = {1, 1, 2, 4, 8, 16, 8, 16, 1, 1, 1, 1, 1, 1, 1, 1};

// For each low nibble, the classes in which a character with that low nibble is in the alphabet.
constexpr std::array<uint8_t, 16> makeValidFor() {
  std::array<uint8_t, 16> t{};
  for (int lo = 0; lo < 16; ++lo)
    for (int hi = 0; hi < 16; ++hi)
      if (isAlphabet(hi * 16 + lo)) t[lo] |= classOf[hi];
  return t;
}
constexpr auto validFor = makeValidFor();

// What to add to a character to get its value, by high nibble; index 1 (no valid character has
// that high nibble) serves "/", which is moved there from 2, where "+" stays.
constexpr std::array<int8_t, 16> offsetOf = {0, 63 - '/', 62 - '+', 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a',
                                             0, 0,        0,        0,        0,    0,    0,        0};

template <typename T>
__attribute__((target("avx2"))) inline __m256i both(const std::array<T, 16>& t) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
}

}  // namespace

__attribute__((target("avx2"))) size_t decodeBlocks(const unsigned char* in, size_t n, char* out) {
  const __m256i classes = both(classOf), valid = both(validFor), offsets = both(offsetOf);
  const __m256i nibble = _mm256_set1_epi8(0x0F), slash = _mm256_set1_epi8('/');
  // maddubs: first value * 64 + second; madd: first pair * 4096 + second.
  const __m256i pairWeights = _mm256_set1_epi32(0x01400140), quadWeights = _mm256_set1_epi32(0x00011000);
  // The 24 bits of each quantum sit in its four bytes as little-endian 0xAABBCC: put them in the
  // order AA BB CC, three bytes per quantum, twelve at the start of each 128-bit lane, which are
  // stored one after the other.
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);

  struct Block {
    __m256i c, hi, bad;
  };
  auto classify = [&](const unsigned char* p) __attribute__((target("avx2"))) {
    Block b;
    b.c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    b.hi = _mm256_and_si256(_mm256_srli_epi32(b.c, 4), nibble);
    // The character itself indexes the low-nibble table: from 0x80 on the lookup gives no class,
    // so such a byte is valid in none.
    b.bad = _mm256_andnot_si256(_mm256_shuffle_epi8(valid, b.c), _mm256_shuffle_epi8(classes, b.hi));
    return b;
  };
  auto store = [&](const Block& b, char* o) __attribute__((target("avx2"))) {
    const __m256i index = _mm256_add_epi8(b.hi, _mm256_cmpeq_epi8(b.c, slash));  // "/": 2 - 1
    const __m256i values = _mm256_add_epi8(b.c, _mm256_shuffle_epi8(offsets, index));
    const __m256i quanta = _mm256_madd_epi16(_mm256_maddubs_epi16(values, pairWeights), quadWeights);
    const __m256i bytes = _mm256_shuffle_epi8(quanta, order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(bytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 12), _mm256_extracti128_si256(bytes, 1));
  };

  size_t done = 0;
  // Two blocks at a time while 76 characters are left (room for 48 bytes and the 8 past them)...
  for (; n - done >= 76; done += 64) {
    const Block a = classify(in + done), b = classify(in + done + 32);
    const __m256i bad = _mm256_or_si256(a.bad, b.bad);
    if (!_mm256_testz_si256(bad, bad)) break;
    store(a, out + done / 4 * 3);
    store(b, out + done / 4 * 3 + 24);
  }
  // ...then one at a time, up to the first block with anything else in it.
  for (; n - done >= 44; done += 32) {
    const Block a = classify(in + done);
    if (!_mm256_testz_si256(a.bad, a.bad)) break;
    store(a, out + done / 4 * 3);
  }
  return done;
}

__attribute__((target("avx2"))) size_t encodeBlocks(const unsigned char* in, size_t n, char* out) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Values 0-25 take index 0 ("A" - 0), 26-51 index 1 ("a" - 26), 52-61 indices 2 to 11 ("0" -
  // 52), 62 index 12 ("+" - 62) and 63 index 13 ("/" - 63).
  const __m256i offsets = _mm256_setr_epi8('A', 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 0, 0,  //
                                           'A', 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 0, 0);
  size_t done = 0;
  for (; n - done >= 28; done += 24) {
    const unsigned char* p = in + done;
    const __m256i bytes =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
    const __m256i q = _mm256_shuffle_epi8(bytes, spread);
    // Values 0 and 2 of each quantum by the high multiply, values 1 and 3 by the low one.
    const __m256i v02 =
        _mm256_mulhi_epu16(_mm256_and_si256(q, _mm256_set1_epi32(0x0FC0FC00)), _mm256_set1_epi32(0x04000040));
    const __m256i v13 =
        _mm256_mullo_epi16(_mm256_and_si256(q, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(v02, v13);
    __m256i index = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
    const __m256i chars = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, index));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done / 3 * 4), chars);
  }
  return done;
}

}  // namespace core::base64::avx2

#endif
