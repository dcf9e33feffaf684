// Lexical path cleaning: the five rules, one table.
#include <gtest/gtest.h>

#include "core/paths.h"

namespace {

TEST(CleanPath, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      // Already clean.
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"/a/b/c", "/a/b/c"},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      // One slash for each run.
      {"//", "/"},
      {"///abc//def///", "/abc/def"},
      {"a//b", "a/b"},
      // No "." elements.
      {"./", "."},
      {"/./", "/"},
      {"a/./b", "a/b"},
      {"./a/.", "a"},
      {"/a/b/./.", "/a/b"},
      // ".." takes the element before it; after the root it goes; at the start it stays.
      {"a/b/..", "a"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/../../b", "/b"},
      {"../a/..", ".."},
      {"a/../../b", "../b"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"a/b/../../../x/./y/", "../x/y"},
      // No trailing slash, "." for nothing.
      {"abc/", "abc"},
      {"/home/u/Descargas/informe.pdf/", "/home/u/Descargas/informe.pdf"},
      {"a/b/../..", "."},
      // Elements that only look special.
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"a/.b/..c", "a/.b/..c"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::cleanPath(c.in), c.want) << "input: " << c.in;
}

}  // namespace
