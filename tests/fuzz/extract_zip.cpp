// ExtractZip on arbitrary bytes: it never crashes or leaks, closes every descriptor, writes nothing
// outside its destination, and leaves nothing there when it refuses.
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "deskupdate/archive.h"
#include "fuzz_check.h"

namespace {

// A folder of this run alone, holding only what an extraction writes.
const std::string& scratch() {
  static const std::string dir = [] {
    std::string d = std::filesystem::temp_directory_path() / ("ulvo-fuzz-extract-" + std::to_string(getpid()));
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::asText(data, size);
  static const int fd = memfd_create("package.zip", 0);
  ftruncate(fd, 0);
  pwrite(fd, in.data(), in.size(), 0);
  const std::string dest = scratch() + "/nuevo";
  const int before = fuzz::openDescriptors();
  const core::Status err = deskupdate::ExtractZip("/proc/self/fd/" + std::to_string(fd), dest, "ULVO Desk.app/",
                                                  {.maxBytes = 1 << 20, .keepFree = 0, .maxEntries = 64});
  fuzz::check(fuzz::openDescriptors() == before, "every descriptor is closed", in);
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(scratch())) {
    fuzz::check(e.path() == dest, "nothing is written beside the destination", in, e.path().string(), dest);
    ++entries;
  }
  fuzz::check(!err || entries == 0, "a refused archive leaves nothing behind", in, err ? err->text() : "");
  std::filesystem::remove_all(dest);
  return 0;
}
