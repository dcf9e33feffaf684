// Keys match without regard to letter case, as Unicode folds it, and nothing else.
#include <gtest/gtest.h>

#include <string>

#include "core/text.h"

namespace {

TEST(EqualFold, Table) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"size", "size", true},
      {"SIZE", "size", true},
      {"sIzE", "SiZe", true},
      {"", "", true},
      {"size", "siz", false},
      {"siz", "size", false},
      {"@", "`", false},
      {"[", "{", false},
      {"]", "}", false},  // | 0x20 alone is not a fold
      {"1", "\x11", false},
      {"s_ize", "size", false},
      {"\xC5\xBFize", "SIZE", true},    // the long s folds to s
      {"\xE2\x84\xAA", "k", true},      // the Kelvin sign to k
      {"\xC3\xA9", "\xC3\x89", false},  // only these folds beyond ASCII
      {"\xFF", "\xFE", true},           // bytes that are not UTF-8 are all U+FFFD
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::equalFold(c.a, c.b), c.want) << core::quote(c.a) << " vs " << core::quote(c.b);
}

}  // namespace
