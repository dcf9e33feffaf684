// Test support: a fresh HOME per test, small file helpers, and the binaries the build made.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <string>
#include <vector>

namespace testsupport {

// Points HOME at a new empty folder for the life of the object and removes it afterwards.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string oldHome_;
  bool hadHome_ = false;
};

// A GoogleTest fixture that gives every test its own HOME.
class HomeTest : public ::testing::Test {
 protected:
  TempHome home;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644);
bool exists(const std::string& path);
// The names in a folder, sorted, hidden ones included; none when it cannot be read.
std::vector<std::string> entries(const std::string& dir);
// The permission bits of the file, or -1 when it does not exist.
int modeOf(const std::string& path);
// A file of the build folder, such as the host binary on the fake shell.
std::string binaryPath(const std::string& name);
std::string fixturePath(const std::string& name);

}  // namespace testsupport
