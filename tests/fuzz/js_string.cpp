// jsString: the literal parsed as a JSON string gives the input with each byte that is not part of
// valid UTF-8 replaced by U+FFFD, and holds nothing a script inside HTML could trip on.
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.h"
#include "host/bridge.h"

namespace {

// The length of the well-formed UTF-8 sequence starting at s[i], or 0 (the byte ranges of the
// Unicode standard's table of well-formed sequences).
size_t wellFormedAt(std::string_view s, size_t i) {
  const auto at = [&](size_t k) -> int { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1; };
  const auto in = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
  const int b0 = at(0), b1 = at(1), b2 = at(2), b3 = at(3);
  if (in(b0, 0x00, 0x7F)) return 1;
  if (in(b0, 0xC2, 0xDF)) return in(b1, 0x80, 0xBF) ? 2 : 0;
  if (b0 == 0xE0) return in(b1, 0xA0, 0xBF) && in(b2, 0x80, 0xBF) ? 3 : 0;
  if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) return in(b1, 0x80, 0xBF) && in(b2, 0x80, 0xBF) ? 3 : 0;
  if (b0 == 0xED) return in(b1, 0x80, 0x9F) && in(b2, 0x80, 0xBF) ? 3 : 0;
  if (b0 == 0xF0) return in(b1, 0x90, 0xBF) && in(b2, 0x80, 0xBF) && in(b3, 0x80, 0xBF) ? 4 : 0;
  if (in(b0, 0xF1, 0xF3)) return in(b1, 0x80, 0xBF) && in(b2, 0x80, 0xBF) && in(b3, 0x80, 0xBF) ? 4 : 0;
  if (b0 == 0xF4) return in(b1, 0x80, 0x8F) && in(b2, 0x80, 0xBF) && in(b3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

std::string replaceInvalid(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = wellFormedAt(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::asText(data, size);
  const std::string lit = jsString(in);
  const std::string want = replaceInvalid(in);

  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(lit);
  } catch (const nlohmann::json::exception& e) {
    fuzz::violated("the literal is valid JSON", in, lit + " -> " + e.what(), want);
  }
  fuzz::check(parsed.is_string(), "the literal is a JSON string", in, lit);
  fuzz::check(parsed.get_ref<const std::string&>() == want, "parsed literal == input with bad bytes replaced", in,
              parsed.get_ref<const std::string&>(), want);

  // Safe inside a script element and as a script string literal.
  for (std::string_view bad : {"<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9"})
    fuzz::check(lit.find(bad) == std::string::npos, "no raw <, >, &, U+2028 or U+2029", in, lit);
  for (unsigned char c : lit) fuzz::check(c >= 0x20, "no raw control character", in, lit);
  return 0;
}
