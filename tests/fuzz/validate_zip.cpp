// ValidateZip on arbitrary bytes in a file: it never crashes or leaks, closes the archive on every
// path, leaves the file as it was, and when it accepts, every name in the archive's directory lies
// inside the prefix in clean form; when it refuses an entry it names one that does not.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zip.h>

#include <dirent.h>
#include <optional>
#include <string>

#include "core/paths.h"
#include "deskupdate/archive.h"
#include "fuzz_check.h"

namespace {

const std::string prefix = "ULVO Desk.app/";

bool clean(std::string_view name) {
  if (!name.starts_with(prefix) || name.find('\\') != std::string_view::npos) return false;
  if (name.ends_with('/')) name.remove_suffix(1);
  return core::cleanPath(name) == name;
}

// The archive as a memory file: a real file for the reader, without touching the disk.
std::string writeArchive(std::string_view bytes) {
  static const int fd = memfd_create("package.zip", 0);
  ftruncate(fd, 0);
  pwrite(fd, bytes.data(), bytes.size(), 0);
  return "/proc/self/fd/" + std::to_string(fd);
}

std::string readBack(const std::string& path, size_t size) {
  std::string out(size + 1, '\0');
  const int fd = open(path.c_str(), O_RDONLY);
  const ssize_t n = pread(fd, out.data(), out.size(), 0);
  close(fd);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::asText(data, size);
  const std::string path = writeArchive(in);
  const int before = fuzz::openDescriptors();
  const core::Status err = deskupdate::ValidateZip(path, prefix);
  fuzz::check(fuzz::openDescriptors() == before, "the archive is closed on every path", in);
  fuzz::check(readBack(path, size) == in, "the package is left as it was", in);

  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!za) {
    fuzz::check(err.has_value(), "an archive that cannot be opened is refused", in);
    return 0;
  }
  const zip_int64_t n = zip_get_num_entries(za, 0);
  std::optional<std::string> firstBad;
  bool unreadable = false;
  for (zip_int64_t i = 0; i < n && !firstBad && !unreadable; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) unreadable = true;
    else if (!clean(name)) firstBad = name;
  }
  zip_discard(za);

  if (n <= 0) {
    fuzz::check(err && err->text() == "el paquete está vacío", "an empty archive is refused as empty", in,
                err ? err->text() : "accepted");
  } else if (firstBad) {
    const std::string want = "entrada fuera del paquete: " + core::quoteExcerpt(*firstBad);
    fuzz::check(err && err->text() == want, "the first entry outside the prefix is named", in,
                err ? err->text() : "accepted", want);
  } else if (!unreadable) {
    fuzz::check(!err, "an archive whose names all lie inside is accepted", in, err ? err->text() : "");
  }
  return 0;
}
