// SafeName: from an announced name to a file name that cannot leave its folder or surprise the
// file systems the file may later be copied to.
#include "app/safe_name.h"

#include <array>

#include "core/paths.h"
#include "core/text.h"

namespace app {
namespace {

constexpr size_t maxRunes = 150;

bool reserved(char32_t r) {
  if (r < 0x20) return true;
  for (char c : std::string_view("<>:\"/\\|?*"))
    if (r == static_cast<char32_t>(c)) return true;
  return false;
}

// Every character mapped, bad UTF-8 replaced, cut at maxRunes code points after trimming.
std::string mapTrimCut(std::string_view base) {
  std::u32string runes;
  for (size_t i = 0; i < base.size();) {
    size_t len;
    char32_t r = core::decodeRune(base, i, len);
    runes.push_back(reserved(r) ? U'_' : r);
    i += len;
  }
  size_t first = runes.find_first_not_of(U" .");
  if (first == std::u32string::npos) return "";
  size_t last = runes.find_last_not_of(U" .");
  runes = runes.substr(first, last - first + 1);
  if (runes.size() > maxRunes) runes.resize(maxRunes);  // a cut may leave a space or dot at the end
  std::string out;
  for (char32_t r : runes) core::appendRune(out, r);
  return out;
}

// Windows still refuses these device names with any extension, so a file copied there would be lost.
bool deviceName(std::string_view name) {
  static constexpr std::array<std::string_view, 10> devices = {"CON",  "PRN",  "AUX",  "NUL",  "COM1",
                                                               "COM2", "COM3", "LPT1", "LPT2", "LPT3"};
  size_t dot = name.rfind('.');
  std::string stem(name.substr(0, dot));
  // ASCII only: the locale the shell sets must not change which names match.
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (std::string_view d : devices)
    if (stem == d) return true;
  return false;
}

}  // namespace

std::string SafeName(std::string_view name) {
  std::string slashed(name);
  for (char& c : slashed)
    if (c == '\\') c = '/';
  std::string safe = mapTrimCut(core::baseName(slashed));
  if (safe.empty()) safe = "archivo";
  if (deviceName(safe)) safe.insert(0, "_");
  return safe;
}

}  // namespace app
