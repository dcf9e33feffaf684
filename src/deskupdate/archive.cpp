// ValidateZip: the entry names of the archive's central directory, read with libzip.
#include "deskupdate/archive.h"

#include <zip.h>

#include <memory>

#include "core/paths.h"
#include "core/text.h"

namespace deskupdate {
namespace {

bool insidePrefix(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  if (name.find('\\') != std::string_view::npos) return false;
  std::string_view bare = name;
  if (bare.ends_with('/')) bare.remove_suffix(1);
  return core::cleanPath(bare) == bare;
}

}  // namespace

core::Status ValidateZip(const std::string& path, const std::string& prefix) {
  int code = 0;
  zip_t* raw = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!raw) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    core::Error err("zip: " + std::string(zip_error_strerror(&ze)));
    zip_error_fini(&ze);
    return err;
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> za(raw, zip_discard);
  const zip_int64_t n = zip_get_num_entries(za.get(), 0);
  if (n <= 0) return core::Error("el paquete está vacío");
  for (zip_int64_t i = 0; i < n; ++i) {
    // Raw bytes, as stored: the prefix is compared byte for byte.
    const char* name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) return core::Error("zip: " + std::string(zip_strerror(za.get())));
    if (!insidePrefix(name, prefix)) return core::Error("entrada fuera del paquete: " + core::quote(name));
  }
  return std::nullopt;
}

}  // namespace deskupdate
