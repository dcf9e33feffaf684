// Revealing a saved file without a file manager on the bus opens its folder.
#include <filesystem>

#include "harness.h"
#include "shell/desk.h"

namespace shelltest {
namespace {

TEST(Reveal, WithoutAFileManagerTheFolderOpens) {
  const std::string dir = std::string(getenv("HOME")) + "/Descargas";
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/informe final.txt";
  deskReveal(file.c_str());
  EXPECT_EQ(nextOpened(), dir);
}

}  // namespace
}  // namespace shelltest
