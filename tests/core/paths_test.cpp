#include <gtest/gtest.h>

#include <cstdlib>

#include "core/paths.h"
#include "support/temp_home.h"

namespace {

TEST(UserPaths, UnderHome) {
  testsupport::TempHome home;
  const std::string h = home.path();
  EXPECT_EQ(core::dataDir(), h + "/Library/Application Support/ULVO Desk");
  EXPECT_EQ(core::logFile(), h + "/Library/Logs/ULVO Desk/ulvo-desk.log");
  EXPECT_EQ(core::recordingsDir(), h + "/Documents/ULVO Grabaciones");
  EXPECT_EQ(core::cacheDir(), h + "/Library/Caches/ULVO Desk");
}

TEST(UserPaths, NoHomeMeansRelativeToTheWorkingFolder) {
  testsupport::TempHome home;  // restores HOME afterwards
  unsetenv("HOME");
  EXPECT_EQ(core::dataDir(), "Library/Application Support/ULVO Desk");
  EXPECT_EQ(core::logDir(), "Library/Logs/ULVO Desk");
  EXPECT_EQ(core::recordingsDir(), "Documents/ULVO Grabaciones");
}

TEST(MkdirAll, CreatesParentsWithTheMode) {
  testsupport::TempHome home;
  const std::string dir = home.path() + "/a/b/c";
  ASSERT_FALSE(core::mkdirAll(dir, 0700));
  EXPECT_EQ(testsupport::modeOf(home.path() + "/a"), 0700);
  EXPECT_EQ(testsupport::modeOf(dir), 0700);
  EXPECT_FALSE(core::mkdirAll(dir, 0700)) << "an existing folder is no error";
  testsupport::writeFile(home.path() + "/f", "x");
  core::Status e = core::mkdirAll(home.path() + "/f/g", 0700);
  ASSERT_TRUE(e);
  EXPECT_NE(e->text().find("Not a directory"), std::string::npos) << e->text();
}

}  // namespace
