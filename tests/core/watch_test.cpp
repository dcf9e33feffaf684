// The file watch on real files in a temporary folder: what counts as a change of the file, and
// what does not.
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <functional>

#include "core/watch.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;

TEST(FileWatch, WhatCountsAsAChange) {
  testsupport::TempHome home;
  const std::string folder = home.path() + "/Contents", file = folder + "/Info.plist";
  const struct {
    const char* name;
    std::function<void()> act;
    bool changed;
  } cases[] = {
      {"written in place", [&] { testsupport::writeFile(file, "dos"); }, true},
      {"replaced by a rename",
       [&] {
         testsupport::writeFile(file + ".dpkg-new", "tres");
         std::filesystem::rename(file + ".dpkg-new", file);
       },
       true},
      {"removed", [&] { std::filesystem::remove(file); }, true},
      {"another file of the folder", [&] { testsupport::writeFile(folder + "/otro", "x"); }, false},
      {"only read", [&] { (void)testsupport::readFile(file); }, false},
      {"the folder moved away", [&] { std::filesystem::rename(folder, folder + ".viejo"); }, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(folder + ".viejo");
    std::filesystem::create_directories(folder);
    testsupport::writeFile(file, "uno");
    auto watch = core::FileWatch::open(file);
    ASSERT_TRUE(watch) << watch.error().text();
    c.act();
    EXPECT_EQ(watch->wait(c.changed ? 5s : 200ms), c.changed) << c.name;
    // What was seen is not seen again.
    EXPECT_FALSE(watch->wait(50ms)) << c.name;
  }
}

TEST(FileWatch, AMissingFolderIsAnError) {
  testsupport::TempHome home;
  auto watch = core::FileWatch::open(home.path() + "/no-existe/Info.plist");
  ASSERT_FALSE(watch);
  EXPECT_NE(watch.error().text().find("inotify_add_watch " + home.path() + "/no-existe: "), std::string::npos)
      << watch.error().text();
}

}  // namespace
