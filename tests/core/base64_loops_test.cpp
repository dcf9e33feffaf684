// Base64: the vector loop decodes every text to the same bytes, or fails with the same error, as
// the portable loop, on hand-picked texts and on random mutations of long ones; and encodes all
// bytes to the same text.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/base64.h"
#include "core/text.h"

namespace {

using core::base64::Loop;

// "ok:" + the decoded bytes, or "err:" + the error text.
std::string outcome(Loop loop, std::string_view text) {
  std::string buf(core::base64::maxDecodedSize(text.size()), '\0');
  auto n = core::base64::decodeIntoWith(loop, buf, text);
  if (!n) return "err:" + n.error().text();
  return "ok:" + buf.substr(0, *n);
}

void expectSame(std::string_view text) {
  ASSERT_EQ(outcome(Loop::avx2, text), outcome(Loop::portable, text)) << core::quote(text);
}

class Base64Loops : public testing::Test {
 protected:
  void SetUp() override {
    if (!core::base64::canRun(Loop::avx2)) GTEST_SKIP() << "this processor has no AVX2: only the portable loop runs";
  }
};

TEST(Base64LoopChoice, PortableAlwaysRunsAndTheChoiceCanRun) {
  EXPECT_TRUE(core::base64::canRun(Loop::portable));
  EXPECT_TRUE(core::base64::canRun(core::base64::loopInUse()));
  EXPECT_EQ(outcome(Loop::portable, "Zm9vYmFy\nZg=="), "ok:foobarf");
}

// Every byte value at every place of a block, in texts long enough for the vector loop.
TEST_F(Base64Loops, EveryByteAtEveryPlace) {
  std::string bytes;
  for (int k = 0; k < 96; ++k) bytes += static_cast<char>(k * 37 + 11);
  const std::string text = core::base64::encode(bytes);  // 128 characters, no padding
  for (size_t pos = 0; pos < 64; ++pos) {
    for (int c = 0; c < 256; ++c) {
      std::string t = text;
      t[pos] = static_cast<char>(c);
      expectSame(t);
    }
  }
}

TEST_F(Base64Loops, PaddingLineBreaksAndTails) {
  std::mt19937 rng(11);
  std::string bytes;
  for (size_t n = 0; n < 200; ++n) {
    const std::string text = core::base64::encode(bytes);
    expectSame(text);
    std::string wrapped;
    for (size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
    expectSame(wrapped);
    expectSame(text + "=");
    expectSame(text.substr(0, text.size() / 2) + "\n" + text.substr(text.size() / 2));
    expectSame(text.substr(0, text.size() - (n % 4)));
    bytes += static_cast<char>(rng());
  }
}

// Long texts with a few bytes changed, inserted or dropped at random places: all the ways out of
// the vector loop and back.
TEST_F(Base64Loops, RandomMutations) {
  std::mt19937 rng(2024);
  const std::string noise = "=\n\r\t -_*\x80\xff\"\\AZaz09+/";
  for (int round = 0; round < 3000; ++round) {
    std::string bytes(rng() % 600, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    std::string text = core::base64::encode(bytes);
    const int edits = static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = rng() % text.size();
      const char c = rng() % 4 == 0 ? static_cast<char>(rng()) : noise[rng() % noise.size()];
      switch (rng() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(at, 1, c); break;
        default: text.erase(at, 1);
      }
    }
    expectSame(text);
  }
}

std::string encoded(Loop loop, std::string_view bytes) {
  std::string out(core::base64::encodedSize(bytes.size()), '\0');
  out.resize(core::base64::encodeIntoWith(loop, out.data(), bytes));
  return out;
}

// Every length up to a few blocks past the vector loop's 28-byte threshold (each tail of the
// portable loop after it), every byte value at every place of a block, and a whole tunnel chunk.
TEST_F(Base64Loops, EncodingIsTheSame) {
  std::mt19937 rng(5);
  std::string bytes;
  for (size_t n = 0; n < 200; ++n) {
    ASSERT_EQ(encoded(Loop::avx2, bytes), encoded(Loop::portable, bytes)) << n << " bytes";
    bytes += static_cast<char>(rng());
  }
  EXPECT_EQ(encoded(Loop::avx2, "foobar, foobar, foobar, foobar"), "Zm9vYmFyLCBmb29iYXIsIGZvb2JhciwgZm9vYmFy");
  for (size_t pos = 0; pos < 24; ++pos) {
    for (int c = 0; c < 256; ++c) {
      std::string b(56, '\x5a');
      b[pos] = static_cast<char>(c);
      ASSERT_EQ(encoded(Loop::avx2, b), encoded(Loop::portable, b)) << "byte " << c << " at " << pos;
    }
  }
  std::string chunk(32768, '\0');
  for (auto& c : chunk) c = static_cast<char>(rng());
  EXPECT_EQ(encoded(Loop::avx2, chunk), encoded(Loop::portable, chunk));
}

}  // namespace
