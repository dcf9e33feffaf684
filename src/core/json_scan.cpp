// The string scan's loops. The vector loops screen a block at a time: with bit 1 flipped the quote
// becomes 0x20 while control characters stay below it, so one signed compare (x ^ 2) <= 0x20
// catches the quote, control characters and every byte from 0x80 on; the backslash takes a compare
// of its own. The stops of a whole block are gathered before the one test that leaves the loop
// (with AVX2 as the signed minimum of the bytes, the backslash marked as -1), and the last bytes
// are looked at by the next narrower loop.
#include "core/json_scan.h"

#include <array>
#include <bit>
#include <cstdint>

#include "core/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace core::json {
namespace {

constexpr std::array<bool, 256> makeStops() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = isStringStop(static_cast<unsigned char>(c));
  return t;
}
constexpr auto stops = makeStops();

const char* skipBytes(const char* p, const char* end) {
  while (p != end && !stops[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

#if defined(__x86_64__)
const char* skipSSE2(const char* p, const char* end) {
  const __m128i two = _mm_set1_epi8(2), backslash = _mm_set1_epi8('\\'), above = _mm_set1_epi8(0x21);
  auto stopsIn = [&](const char* q) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    return _mm_or_si128(_mm_cmpgt_epi8(above, _mm_xor_si128(x, two)), _mm_cmpeq_epi8(x, backslash));
  };
  for (; end - p >= 64; p += 64) {
    const __m128i any =
        _mm_or_si128(_mm_or_si128(stopsIn(p), stopsIn(p + 16)), _mm_or_si128(stopsIn(p + 32), stopsIn(p + 48)));
    if (_mm_movemask_epi8(any)) break;
  }
  for (; end - p >= 16; p += 16)
    if (const int m = _mm_movemask_epi8(stopsIn(p))) return p + std::countr_zero(static_cast<unsigned>(m));
  return skipBytes(p, end);
}

#define ULVO_AVX2 __attribute__((target("avx2")))
ULVO_AVX2 inline __m256i load32(const char* q) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)); }
ULVO_AVX2 inline __m256i flipped(__m256i x) { return _mm256_xor_si256(x, _mm256_set1_epi8(2)); }
ULVO_AVX2 inline __m256i isBackslash(__m256i x) { return _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\\')); }
ULVO_AVX2 inline __m256i atMost0x20(__m256i x) { return _mm256_cmpgt_epi8(_mm256_set1_epi8(0x21), x); }
// The flipped byte, or -1 for a backslash: at most 0x20 exactly for the string stops.
ULVO_AVX2 inline __m256i marked(__m256i x) { return _mm256_or_si256(flipped(x), isBackslash(x)); }

ULVO_AVX2 inline int stopMask(__m256i x) { return _mm256_movemask_epi8(atMost0x20(marked(x))); }

ULVO_AVX2 const char* skipAVX2(const char* p, const char* end) {
  // One unaligned look at the start, then on from the next 32-byte boundary, where no load
  // straddles two cache lines.
  if (end - p >= 160) {
    if (const int m = stopMask(load32(p))) return p + std::countr_zero(static_cast<unsigned>(m));
    p += 32 - (reinterpret_cast<uintptr_t>(p) & 31);
  }
  // Over a block only the smallest marked byte matters, so one compare serves four loads.
  for (; end - p >= 128; p += 128) {
    const __m256i a = load32(p), b = load32(p + 32), c = load32(p + 64), d = load32(p + 96);
    const __m256i least = _mm256_min_epi8(_mm256_min_epi8(marked(a), marked(b)), _mm256_min_epi8(marked(c), marked(d)));
    if (_mm256_movemask_epi8(atMost0x20(least))) break;
  }
  for (; end - p >= 32; p += 32)
    if (const int m = stopMask(load32(p))) return p + std::countr_zero(static_cast<unsigned>(m));
  return skipSSE2(p, end);
}
#undef ULVO_AVX2
#endif

using SkipFn = const char* (*)(const char*, const char*);

SkipFn loopFunction(Loop loop) {
#if defined(__x86_64__)
  if (loop == Loop::avx2) return skipAVX2;
  if (loop == Loop::sse2) return skipSSE2;
#endif
  (void)loop;
  return skipBytes;
}

}  // namespace

bool canRun(Loop loop) {
#if defined(__x86_64__)
  if (loop == Loop::sse2) return true;
#endif
  return loop == Loop::portable || (loop == Loop::avx2 && cpuHasAVX2());
}

Loop loopInUse() {
  static const Loop best = canRun(Loop::avx2) ? Loop::avx2 : canRun(Loop::sse2) ? Loop::sse2 : Loop::portable;
  return best;
}

const char* skipPlainWith(Loop loop, const char* p, const char* end) { return loopFunction(loop)(p, end); }

const char* skipPlain(const char* p, const char* end) {
  static const SkipFn best = loopFunction(loopInUse());
  return best(p, end);
}

}  // namespace core::json
