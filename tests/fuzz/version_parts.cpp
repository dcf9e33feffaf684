// Version parts: the triple equals what a slow reading straight from the rules gives, and Newer
// is a strict order on it. The input is two versions separated by the first NUL.
#include <string>

#include "core/text.h"
#include "deskupdate/version.h"
#include "fuzz_check.h"

namespace {

// Decimal digits only, saturated at the 64-bit maximum; anything else is 0.
int64_t referencePiece(const std::string& p) {
  if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos) return 0;
  std::string digits = p.substr(std::min(p.find_first_not_of('0'), p.size()));
  const std::string max = "9223372036854775807";
  if (digits.size() > max.size() || (digits.size() == max.size() && digits > max)) return INT64_MAX;
  int64_t v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

std::array<int64_t, 3> referenceParts(std::string_view version) {
  std::string s = core::trimSpace(version);
  if (!s.empty() && s[0] == 'v') s.erase(0, 1);
  s = s.substr(0, s.find_first_of("-+ "));
  std::array<std::string, 3> pieces;
  size_t k = 0;
  for (char c : s) {
    if (c == '.' && k < 2) ++k;
    else pieces[k] += c;
  }
  return {referencePiece(pieces[0]), referencePiece(pieces[1]), referencePiece(pieces[2])};
}

std::string show(const std::array<int64_t, 3>& p) {
  return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::asText(data, size);
  const size_t nul = in.find('\0');
  const std::string_view a = in.substr(0, nul);
  const std::string_view b = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  for (std::string_view v : {a, b}) {
    const auto got = deskupdate::parts(v), want = referenceParts(v);
    fuzz::check(got == want, "parts as read by the rules", v, show(got), show(want));
  }
  const bool ab = deskupdate::Newer(a, b), ba = deskupdate::Newer(b, a);
  fuzz::check(!(ab && ba), "Newer is antisymmetric", in);
  fuzz::check(!deskupdate::Newer(a, a), "no version is newer than itself", a);
  fuzz::check(ab == (deskupdate::parts(a) > deskupdate::parts(b)), "Newer compares the triples", in);
  return 0;
}
