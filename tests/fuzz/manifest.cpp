// The release manifest reader and its validation: a release it accepts meets every constraint,
// checked character by character, and written out again reads back as the same release; a server
// error text, written out again, reads back as the same text.
#include <nlohmann/json.hpp>
#include <string>

#include "deskupdate/release.h"
#include "fuzz_check.h"

namespace {

bool only(std::string_view s, std::string_view allowed) {
  return s.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr std::string_view digits = "0123456789";
constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::string show(const deskupdate::Release& r) {
  return nlohmann::json{{"version", r.Version}, {"sha256", r.SHA256}, {"size", r.Size}, {"url", r.URL}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::asText(data, size);

  if (const auto r = deskupdate::readManifest(in)) {
    const std::string got = show(*r);
    fuzz::check(!r->Version.empty() && r->Version.size() <= 32 &&
                    only(r->Version, std::string(digits) + std::string(letters) + ".-"),
                "version: 1 to 32 letters, digits, dots or hyphens", in, got);
    fuzz::check(r->SHA256.size() == 64 && only(r->SHA256, std::string(digits) + "abcdefABCDEF"),
                "sha256: 64 hexadecimal digits", in, got);
    fuzz::check(r->Size >= 1 && r->Size <= 268435456, "size: 1 to 268435456", in, got);
    fuzz::check(r->URL.starts_with('/') && !r->URL.starts_with("//") && r->URL.find('\\') == std::string::npos,
                "url: an absolute path on the origin, no backslash", in, got);

    const auto again = deskupdate::readManifest(got);
    fuzz::check(again.has_value(), "a written release reads back", in, again ? "" : again.error().text(), got);
    fuzz::check(show(*again) == got, "a written release reads back the same", in, show(*again), got);
  }

  const std::string text = deskupdate::serverText(in);
  if (!text.empty()) {
    const std::string written = nlohmann::json{{"Error", text}}.dump();
    fuzz::check(deskupdate::serverText(written) == text, "a written error text reads back", in,
                deskupdate::serverText(written), text);
  }
  return 0;
}
