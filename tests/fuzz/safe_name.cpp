// SafeName on any text: valid UTF-8, never empty, none of the nine characters <>:"/\|?* nor a
// control character, no leading space or dot, at most 150 code points, and its own SafeName.
//
// Two properties hold only where the rules allow them, and the target checks exactly that much:
// - the cut at 150 code points comes after the trimming and nothing is trimmed again, so a cut
//   name may end in a space or a dot (and is then not its own SafeName, which would trim it);
// - the "_" put in front of a device name comes after the cut, so a device name with a long
//   extension has 151 code points (and its own SafeName cuts it back to 150).
#include <cctype>
#include <string>

#include "app/safe_name.h"
#include "fuzz_check.h"

namespace {

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// CON, PRN, AUX, NUL, COM1 to COM3 and LPT1 to LPT3, in any letter case, with any extension.
bool deviceName(std::string_view name) {
  std::string stem(name.substr(0, name.rfind('.')));
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view d : {"CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "LPT1", "LPT2", "LPT3"})
    if (stem == d) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::asText(data, size);
  const std::string name = app::SafeName(in);
  fuzz::check(fuzz::validUTF8(name), "valid UTF-8", in, name);
  fuzz::check(!name.empty(), "never empty", in, name);
  for (unsigned char c : name)
    fuzz::check(c >= 0x20 && std::string_view("<>:\"/\\|?*").find(c) == std::string_view::npos,
                "none of the nine characters nor a control character", in, name);
  fuzz::check(name.front() != ' ' && name.front() != '.', "no leading space or dot", in, name);

  fuzz::check(!deviceName(name), "never a device name", in, name);
  const bool device = name.front() == '_' && deviceName(name.substr(1));
  const size_t limit = device ? 151 : 150;
  const size_t n = codePoints(name);
  fuzz::check(n <= limit, "at most 150 code points (151 with a device name's \"_\")", in, name);
  // A "_" in front may also stand for a control character, so a name that looks like a device
  // name behind a "_" may have been cut at 150 as well.
  const bool cut = n == 150 || (device && n == 151);
  const bool endsClean = name.back() != ' ' && name.back() != '.';
  if (!cut) fuzz::check(endsClean, "no trailing space or dot unless cut at 150", in, name);

  if (endsClean && n <= 150) {
    const std::string again = app::SafeName(name);
    fuzz::check(again == name, "its own SafeName", in, again, name);
  }
  return 0;
}
