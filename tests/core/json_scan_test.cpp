// The string scan of the JSON reader: every loop this processor runs finds the same first stop as
// the byte-by-byte definition, for every byte value at every place of texts that reach each
// loop's blocks, from every alignment of the start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_scan.h"

namespace {

using core::json::Loop;

// Long enough for every block of every loop: the AVX2 loop's first look (160 bytes and more), its
// 128- and 32-byte blocks, then the SSE2 loop's 64- and 16-byte blocks and the last bytes.
constexpr size_t textSize = 512;

// Plain bytes, every value that is no stop in turn, so that none of them is taken for one.
std::string plainText(size_t n) {
  std::vector<char> plain;
  for (int c = 0; c < 256; ++c)
    if (!core::json::isStringStop(static_cast<unsigned char>(c))) plain.push_back(static_cast<char>(c));
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = plain[(i * 7) % plain.size()];
  return s;
}

std::vector<Loop> runnableLoops() {
  std::vector<Loop> out;
  for (Loop l : {Loop::portable, Loop::sse2, Loop::avx2})
    if (core::json::canRun(l)) out.push_back(l);
  return out;
}

const char* name(Loop l) { return l == Loop::portable ? "portable" : l == Loop::sse2 ? "sse2" : "avx2"; }

// Where each loop stops in text[from, from + n), as an offset from `from`, against the definition.
void expectStops(const std::string& text, size_t from, size_t n, const std::string& what) {
  const char* begin = text.data() + from;
  const char* end = begin + n;
  size_t want = 0;
  while (want < n && !core::json::isStringStop(static_cast<unsigned char>(begin[want]))) ++want;
  for (Loop l : runnableLoops())
    ASSERT_EQ(static_cast<size_t>(core::json::skipPlainWith(l, begin, end) - begin), want)
        << name(l) << ": " << what << ", start at " << from << ", " << n << " bytes";
}

TEST(JsonScan, TheChosenLoopRuns) {
  EXPECT_TRUE(core::json::canRun(Loop::portable));
  EXPECT_TRUE(core::json::canRun(core::json::loopInUse()));
  const std::string text = plainText(300) + "\"";
  EXPECT_EQ(core::json::skipPlain(text.data(), text.data() + text.size()), text.data() + 300);
}

TEST(JsonScan, EveryByteAtEveryPlace) {
  const std::string plain = plainText(textSize);
  for (int c = 0; c < 256; ++c) {
    for (size_t at = 0; at < textSize; ++at) {
      std::string text = plain;
      text[at] = static_cast<char>(c);
      expectStops(text, 0, textSize, "byte " + std::to_string(c) + " at " + std::to_string(at));
    }
  }
}

// The AVX2 loop goes on from the first 32-byte boundary after its first look, so where a stop
// falls in its blocks depends on the start's alignment as well.
TEST(JsonScan, EveryAlignmentAndLength) {
  const std::string plain = plainText(textSize + 32);
  const int stops[] = {0x00, 0x1F, '"', '\\', 0x80, 0xFF};  // one of each kind, at both ends
  for (int stop : stops) {
    for (size_t from = 0; from < 32; ++from) {
      for (size_t at = from; at < plain.size(); ++at) {
        std::string text = plain;
        text[at] = static_cast<char>(stop);
        expectStops(text, from, plain.size() - from, "byte " + std::to_string(stop) + " at " + std::to_string(at));
        // The same text ending just before the stop: no stop at all, whatever the length.
        expectStops(text, from, at - from, "no stop");
      }
    }
  }
}

}  // namespace
