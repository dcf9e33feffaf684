/*
 * Gives a test a throwaway HOME and small file helpers. TempHome changes the environment of the
 * whole process, so objects whose lives overlap must end in reverse order for the first HOME to
 * come back.
 */
#include "support/temp_home.h"

#include <sys/stat.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

TempHome::TempHome() {
  // mkdtemp replaces the X's in place, so path_ is taken from the buffer only afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "ulvo-home-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  if (const char* h = getenv("HOME")) {
    hadHome_ = true;
    // Copied before setenv, which may invalidate the pointer from getenv.
    oldHome_ = h;
  }
  setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
  // File system errors land in ec instead of being thrown from the destructor. Each folder gets
  // its mode back before increment descends into it.
  std::error_code ec;
  // Tests take write permission away from folders; give it back so everything can go.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
  if (hadHome_) setenv("HOME", oldHome_.c_str(), 1);
  else unsetenv("HOME");
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& data, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the data is written before chmod
  // sets a possibly read-only mode, unaffected by the umask.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  chmod(path.c_str(), mode);
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

int modeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::string binaryPath(const std::string& name) { return std::string(ULVO_BINARY_DIR) + "/" + name; }
std::string fixturePath(const std::string& name) { return std::string(ULVO_FIXTURES_DIR) + "/" + name; }

}  // namespace testsupport
