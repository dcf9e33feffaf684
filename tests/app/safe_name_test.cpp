#include "app/safe_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SafeName, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"informe.pdf", "informe.pdf"},
      // only the last element, whichever separator the sender's system uses
      {"carpeta\\sub\\informe.txt", "informe.txt"},
      {"../../x.txt", "x.txt"},
      {"a/b/", "b"},
      {"///", "_"},
      {"\\", "_"},
      {".", "archivo"},
      {"..", "archivo"},
      {"", "archivo"},
      {" .informe. ", "informe"},
      {"   ", "archivo"},
      // control and reserved characters
      {"a\tb\nc.txt", "a_b_c.txt"},
      {"a:b?.txt", "a_b_.txt"},
      {"<>\"|*x", "_____x"},
      {"del\x7f.txt", "del\x7f.txt"},
      {"año «bueno» · ñ.pdf", "año «bueno» · ñ.pdf"},
      {std::string("bad\xff\xfe.bin"), "bad\uFFFD\uFFFD.bin"},
      // reserved device names, with or without an extension, in any case
      {"con.txt", "_con.txt"},
      {"Nul", "_Nul"},
      {"lpt3.log", "_lpt3.log"},
      {"aux.", "_aux"},
      {"COM4.txt", "COM4.txt"},
      {"con.tar.gz", "con.tar.gz"},
      {"console.txt", "console.txt"},
      // the cut counts characters, not bytes, and nothing is trimmed after it
      {repeat("a", 200), repeat("a", 150)},
      {repeat("é", 200), repeat("é", 150)},
      {repeat("a", 149) + " b", repeat("a", 149) + " "},
  };
  for (const auto& c : cases) EXPECT_EQ(app::SafeName(c.in), c.want) << "input: \"" << c.in << "\"";
}

}  // namespace
