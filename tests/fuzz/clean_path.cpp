// Lexical path cleaning: idempotent, never longer than its input plus one, and its result is in
// clean form (no empty, "." or inner ".." element, no trailing slash but for the root).
#include <string>
#include <vector>

#include "core/paths.h"
#include "fuzz_check.h"

namespace {

std::vector<std::string_view> elements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = p.starts_with('/') ? 1 : 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::asText(data, size);
  const std::string once = core::cleanPath(in);
  const std::string twice = core::cleanPath(once);
  fuzz::check(twice == once, "cleanPath(cleanPath(p)) == cleanPath(p)", in, twice, once);
  fuzz::check(once.size() <= in.size() + 1, "never longer than the input plus one", in, once);
  fuzz::check(!once.empty(), "never empty", in, once);
  fuzz::check(in.starts_with('/') == once.starts_with('/'), "rooted exactly when the input is", in, once);
  if (once == "/" || once == ".") return 0;

  // Leading ".." elements may stay in a relative path; nothing else may be empty, "." or "..".
  bool leading = !once.starts_with('/');
  for (std::string_view e : elements(once)) {
    fuzz::check(!e.empty() && e != ".", "no empty or \".\" element", in, once);
    if (e != "..") leading = false;
    fuzz::check(e != ".." || leading, "\"..\" only at the start of a relative path", in, once);
  }
  return 0;
}
