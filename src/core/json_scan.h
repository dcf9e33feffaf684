// The string scan of the JSON reader: where the plain run of a string ends. Plain runs (a 32 KiB
// chunk of base64, say) make up nearly all of a page message, so the scan has vector loops beside
// the portable one, chosen by what the processor runs, as base64's loops are.
#pragma once

namespace core::json {

// The bytes that end a plain run inside a string: the quote, the backslash, control characters
// and every byte from 0x80 on (read as UTF-8, one sequence at a time).
constexpr bool isStringStop(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// The loops: one byte at a time; 16 bytes at a time with SSE2 (every x86-64 processor has it);
// 32 with AVX2. All find the same stop in every text.
enum class Loop { portable, sse2, avx2 };
// The loop skipPlain uses: the widest this processor runs.
Loop loopInUse();
// Whether this processor can run the loop.
bool canRun(Loop loop);

// The first string stop at or after p, or end.
const char* skipPlain(const char* p, const char* end);
// skipPlain with the given loop, which must be one this processor can run (tests, benchmarks).
const char* skipPlainWith(Loop loop, const char* p, const char* end);

}  // namespace core::json
