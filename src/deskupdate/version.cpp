// Reading and comparing version strings.
#include "deskupdate/version.h"

#include <limits>

#include "core/text.h"

namespace deskupdate {
namespace {

// A piece made only of the digits 0 to 9 gives its value, saturated at the 64-bit maximum;
// anything else (empty included) gives 0.
int64_t pieceValue(std::string_view piece) {
  if (piece.empty()) return 0;
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    const int d = c - '0';
    v = v > (max - d) / 10 ? max : v * 10 + d;
  }
  return v;
}

}  // namespace

std::array<int64_t, 3> parts(std::string_view version) {
  const std::string trimmed = core::trimSpace(version);
  std::string_view s = trimmed;
  if (s.starts_with('v')) s.remove_prefix(1);
  if (size_t cut = s.find_first_of("-+ "); cut != std::string_view::npos) s = s.substr(0, cut);
  std::array<int64_t, 3> out{0, 0, 0};
  for (size_t k = 0; k < 3 && !s.empty(); ++k) {
    // The last piece keeps any further dots, so "3.4" is not a number.
    size_t dot = k < 2 ? s.find('.') : std::string_view::npos;
    out[k] = pieceValue(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

bool Newer(std::string_view a, std::string_view b) { return parts(a) > parts(b); }

}  // namespace deskupdate
