// An outside text cut for an error, a dialog or the log: valid UTF-8, within the bound, cut at a
// character boundary and marked where it was cut.
#include <gtest/gtest.h>

#include <string>

#include "core/text.h"

namespace {

TEST(Excerpt, Table) {
  const std::string enye = "\xC3\xB1";
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"", 8, ""},
      {"corto", 8, "corto"},
      {"12345678", 8, "12345678"},
      {"123456789", 8, "12345…"},
      {std::string(3000, 'x'), 12, "xxxxxxxxx…"},
      {"ab" + enye + enye + "cd", 8, "ab" + enye + enye + "cd"},
      {"ab" + enye + enye + "cd", 7, "ab" + enye + "…"},
      {"ab" + enye + enye + "cd", 6, "ab…"},  // never half an ñ
      {"a\xFF"
       "b",
       8,
       "a\xEF\xBF\xBD"
       "b"},                                                     // an invalid byte becomes U+FFFD
      {std::string(10, '\xFF'), 8, "\xEF\xBF\xBD\xE2\x80\xA6"},  // its replacement counts
      {"123456789", 2, "12"},                                    // no room for the mark
  };
  for (const auto& c : cases) {
    const std::string got = core::excerpt(c.text, c.max);
    EXPECT_EQ(got, c.want) << core::quote(c.text) << " in " << c.max;
    EXPECT_LE(got.size(), c.max) << core::quote(c.text);
    EXPECT_EQ(core::toValidUTF8(got), got) << "not valid UTF-8";
  }
}

// A name quoted as the errors name entries: escapes kept, cut short inside the quotes.
TEST(Excerpt, QuotedNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"ULVO Desk.app/x", "\"ULVO Desk.app/x\""},
      {"a\xFD"
       "b",
       "\"a\\xfdb\""},
      {std::string(600, 'a'), "\"" + std::string(509, 'a') + "…\""},
      {std::string(508, 'a') + "\xC3\xB1\xC3\xB1x", "\"" + std::string(508, 'a') + "…\""},  // never half an ñ
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(core::quoteExcerpt(name), want) << core::quote(name);
}

}  // namespace
