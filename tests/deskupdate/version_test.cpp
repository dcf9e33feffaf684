/*
 * Table-driven tests that pin how version text becomes three numbers and how two versions compare
 * by them, malformed text included.
 */
#include <gtest/gtest.h>

#include "deskupdate/version.h"

namespace {

TEST(Version, Parts) {
  struct Case {
    std::string in;
    std::array<int64_t, 3> want;
  };
  const Case cases[] = {
      {"1.2", {1, 2, 0}},
      {"1.2.0", {1, 2, 0}},
      {"v1.4.0", {1, 4, 0}},
      {"V1.4.0", {0, 4, 0}},
      {"  1.4.0\n", {1, 4, 0}},
      {"1.2.3-beta", {1, 2, 3}},
      {"1.2.3+7", {1, 2, 3}},
      {"1.2.3 build 9", {1, 2, 3}},
      {"1.2.3.4", {1, 2, 0}},
      {"1.2.x", {1, 2, 0}},
      {"", {0, 0, 0}},
      {"007.08.09", {7, 8, 9}},
      {"99999999999999999999.1", {INT64_MAX, 1, 0}},
      {"1..3", {1, 0, 3}},
      {"-1.2.3", {0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(deskupdate::parts(c.in), c.want) << "input: " << c.in;
}

TEST(Version, Newer) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // Newer is strict, so versions with equal parts give false in both orders; 1.10.0 beats 1.9.9
  // because 10 > 9 as numbers, though not as text.
  const Case cases[] = {
      {"1.10.0", "1.9.9", true},      {"1.9.9", "1.10.0", false},  {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},        {"v1.4.0", "1.4.0", false},  {"1.2.3-beta", "1.2.3", false},
      {"1.2.3", "1.2.3-beta", false}, {"1.2.3.4", "1.2.3", false}, {"2.0.0", "1.99.99", true},
      {"0.11.7", "0.11.6", true},     {"0.11.6", "0.11.6", false},
  };
  for (const auto& c : cases) EXPECT_EQ(deskupdate::Newer(c.a, c.b), c.want) << c.a << " newer than " << c.b;
}

}  // namespace
