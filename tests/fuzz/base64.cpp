// Base64: encoding then decoding gives the bytes back, and the decoder accepts exactly the texts
// that a slow reference accepts (standard alphabet, "=" padding, line feeds and carriage returns
// skipped), with the same bytes.
#include <optional>
#include <string>

#include "core/base64.h"
#include "fuzz_check.h"

namespace {

int valueOf(char c) {
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t k = alphabet.find(c);
  return k == std::string_view::npos ? -1 : static_cast<int>(k);
}

// Straight from the definition: drop CR and LF, then whole quanta of four; only the last quantum
// may end in "=" or "==", and the bits the padding leaves over are not examined.
std::optional<std::string> referenceDecode(std::string_view text) {
  std::string s;
  for (char c : text)
    if (c != '\n' && c != '\r') s += c;
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t q = 0; q < s.size(); q += 4) {
    const bool last = q + 4 == s.size();
    int pads = 0;
    if (last && s[q + 3] == '=') pads = s[q + 2] == '=' ? 2 : 1;
    unsigned bits = 0;
    for (int k = 0; k < 4; ++k) {
      int v = k >= 4 - pads ? 0 : valueOf(s[q + k]);
      if (v < 0) return std::nullopt;
      bits = bits << 6 | static_cast<unsigned>(v);
    }
    out += static_cast<char>(bits >> 16);
    if (pads < 2) out += static_cast<char>(bits >> 8 & 0xFF);
    if (pads < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::asText(data, size);

  const std::string encoded = core::base64::encode(in);
  const auto back = core::base64::decode(encoded);
  fuzz::check(back.has_value(), "decode(encode(x)) succeeds", in, back ? "" : back.error().text());
  fuzz::check(*back == in, "decode(encode(x)) == x", in, *back, in);

  const auto got = core::base64::decode(in);
  const auto want = referenceDecode(in);
  fuzz::check(got.has_value() == want.has_value(), "accepted exactly when the reference accepts", in,
              got ? "accepted" : got.error().text(), want ? "accepted" : "refused");
  if (got) fuzz::check(*got == *want, "same bytes as the reference", in, *got, *want);
  return 0;
}
