// Base64: round trips at every length and the strict decoding rules (padding, line breaks).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/base64.h"
#include "core/text.h"

namespace {

TEST(Base64, KnownVectors) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe\x80", 4), "AP/+gA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::base64::encode(c.bytes), c.text) << core::quote(c.bytes);
    auto got = core::base64::decode(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.bytes) << c.text;
  }
}

TEST(Base64, RoundTripsEveryLengthAndEveryByte) {
  std::mt19937 rng(7);
  std::string bytes;
  for (size_t n = 0; n < 300; ++n) {
    auto text = core::base64::encode(bytes);
    auto back = core::base64::decode(text);
    ASSERT_TRUE(back) << n;
    ASSERT_EQ(*back, bytes) << n;
    bytes += static_cast<char>(rng());
  }
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  std::string big;
  for (int k = 0; k < 128; ++k) big += all;  // 32 KiB, the size of a save chunk
  EXPECT_EQ(*core::base64::decode(core::base64::encode(big)), big);
  std::string appended = "x";
  core::base64::encodeTo(appended, "foo");
  EXPECT_EQ(appended, "xZm9v");
}

TEST(Base64, LineBreaksAnywhereAreSkipped) {
  std::string bytes;
  for (int k = 0; k < 1000; ++k) bytes += static_cast<char>(k * 7);
  const std::string plain = core::base64::encode(bytes);
  std::string wrapped;  // a line feed every 76 characters, as MIME writes it
  for (size_t i = 0; i < plain.size(); i += 76) wrapped += plain.substr(i, 76) + "\r\n";
  EXPECT_EQ(*core::base64::decode(wrapped), bytes);
  const std::string odd[] = {"\nZm9v", "Z\nm9v", "Zm\r9v", "Zm9\n\nv", "Zm9v\n", "Zg=\n=", "Zg==\r\n\n", "\r\n"};
  for (const auto& t : odd) {
    auto got = core::base64::decode(t);
    ASSERT_TRUE(got) << core::quote(t) << ": " << got.error().text();
    EXPECT_EQ(*got, t == "\r\n" ? "" : (t.find('=') != std::string::npos ? "f" : "foo")) << core::quote(t);
  }
}

TEST(Base64, StrictDecoding) {
  struct Case {
    std::string text;
    size_t pos;  // the position the error names
  };
  const Case cases[] = {
      {"Zg", 2},   // padding is required
      {"Zg=", 3},  // half the padding
      {"Zm9", 3},
      {"Z", 1},
      {"Zm9v\n Zm9v", 5},  // only line feeds and carriage returns are skipped
      {"Zm9v\tZm9v", 4},
      {"Zm9-", 3},  // the URL alphabet is not the standard one
      {"Zm9_", 3},
      {"Z===", 1},  // "=" only in the last two places of a quantum
      {"====", 0},
      {"Zg=a", 3},
      {"Zg==Zm9v", 4},  // nothing after the padding
      {"Zm8=Zm9v", 4},
      {"Zg===", 4},
      {"Zg==\n=", 5},
      {"Zm9v\xC3\xA9", 4},
      {std::string("Zm9v\0AAA", 8), 4},
      {"Zm9vZm9vZm9vZm9vZm9vZm9v*m9v", 24},  // past the fast path, the position still counts
  };
  for (const auto& c : cases) {
    auto got = core::base64::decode(c.text);
    ASSERT_FALSE(got) << core::quote(c.text) << " decoded to " << core::quote(*got);
    EXPECT_EQ(got.error().text(), "base64: dato no válido en la posición " + std::to_string(c.pos))
        << core::quote(c.text);
  }
  std::string out = "stale";
  EXPECT_TRUE(core::base64::decodeTo(out, "Zg"));
  EXPECT_EQ(out, "") << "a failed decode leaves nothing behind";
}

TEST(Base64, DecodesIntoTheCallersBuffer) {
  const std::string text = "Zm9vYmFy\nZm9v";
  std::string buf(core::base64::maxDecodedSize(text.size()), '#');
  auto n = core::base64::decodeInto(buf, text);
  ASSERT_TRUE(n);
  EXPECT_EQ(buf.substr(0, *n), "foobarfoo");
  std::string small(2, '#');
  EXPECT_FALSE(core::base64::decodeInto(small, "Zm9v"));
}

}  // namespace
