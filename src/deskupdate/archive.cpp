// The package's archive, read with libzip: the check of its names (ValidateZip) and the
// extraction with the modes and sizes the installer decides (ExtractZip).
#include "deskupdate/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "deskupdate/seal.h"

namespace deskupdate {
namespace {

using ZipHandle = std::unique_ptr<zip_t, decltype(&zip_discard)>;

core::Result<ZipHandle> openZip(const std::string& path, int flags) {
  int code = 0;
  zip_t* raw = zip_open(path.c_str(), flags, &code);
  if (!raw) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    core::Error err("zip: " + std::string(zip_error_strerror(&ze)));
    zip_error_fini(&ze);
    return core::fail(err);
  }
  return ZipHandle(raw, zip_discard);
}

bool insidePrefix(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  if (name.find('\\') != std::string_view::npos) return false;
  std::string_view bare = name;
  if (bare.ends_with('/')) bare.remove_suffix(1);
  return core::cleanPath(bare) == bare;
}

// An entry's name in an error: it comes from the package, so only a start of it.
std::string named(std::string_view name) { return core::quoteExcerpt(name); }

constexpr int64_t blockBytes = 4096;

struct Entry {
  zip_uint64_t index = 0;
  std::string name;  // as stored, less a trailing "/"
  EntryKind kind = EntryKind::file;
  int64_t size = 0;  // as the archive's directory declares it
};

// The entries in the directory's order, with their kinds and declared sizes.
core::Result<std::vector<Entry>> entriesOf(zip_t* za, const std::string& prefix, const ExtractLimits& limits) {
  const zip_int64_t n = zip_get_num_entries(za, 0);
  if (n <= 0) return core::fail("el paquete está vacío");
  if (n > limits.maxEntries)
    return core::fail("el paquete tiene " + std::to_string(n) + " entradas, más de las " +
                      std::to_string(limits.maxEntries) + " que se permiten");
  std::vector<Entry> out;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    const auto index = static_cast<zip_uint64_t>(i);
    if (zip_stat_index(za, index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_SIZE) || zip_file_get_external_attributes(za, index, 0, &opsys, &attr) != 0)
      return core::fail("zip: " + std::string(zip_strerror(za)));
    Entry e{index, st.name, EntryKind::file, 0};
    if (!insidePrefix(e.name, prefix)) return core::fail("entrada fuera del paquete: " + named(e.name));
    const mode_t type = opsys == ZIP_OPSYS_UNIX ? (attr >> 16) & S_IFMT : 0;
    if (e.name.ends_with('/') || type == S_IFDIR) e.kind = EntryKind::folder;
    else if (type == S_IFLNK) e.kind = EntryKind::link;
    else if (type != 0 && type != S_IFREG)
      return core::fail(named(e.name) + " no es un archivo, una carpeta ni un enlace");
    if (e.name.ends_with('/')) e.name.pop_back();
    // Far beyond any limit, and small enough to count in whole blocks without overflowing.
    e.size = static_cast<int64_t>(std::min<zip_uint64_t>(st.size, zip_uint64_t{1} << 48));
    out.push_back(std::move(e));
  }
  return out;
}

// What the entries take of the disk, refused beyond the limit or the room the disk has.
core::Status fitsTheDisk(const std::vector<Entry>& entries, const std::string& dest, const ExtractLimits& limits) {
  int64_t total = 0;
  for (const Entry& e : entries) {
    const int64_t takes = (e.size + blockBytes - 1) / blockBytes * blockBytes + blockBytes;
    total = total > INT64_MAX - takes ? INT64_MAX : total + takes;
  }
  if (total > limits.maxBytes)
    return core::Error("el paquete descomprimido ocuparía " + std::to_string(total) + " bytes, más de los " +
                       std::to_string(limits.maxBytes) + " que se permiten");
  struct statvfs fs;
  if (::statvfs(core::dirName(dest).c_str(), &fs) != 0)
    return core::errnoError("statvfs " + core::dirName(dest), errno);
  const auto free = static_cast<int64_t>(std::min<unsigned long long>(
      static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize, static_cast<unsigned long long>(INT64_MAX)));
  if (total > free - limits.keepFree)
    return core::Error("no hay sitio en el disco para el paquete descomprimido: ocuparía " + std::to_string(total) +
                       " bytes, quedan " + std::to_string(free) + " libres y deben quedar " +
                       std::to_string(limits.keepFree));
  return std::nullopt;
}

// The entry's data, handed over piece by piece, and never more of it than the entry declares:
// data longer or shorter than that is an error.
core::Status readData(zip_t* za, const Entry& e, const std::function<core::Status(std::string_view)>& take) {
  const std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(za, e.index, 0), zip_fclose);
  if (!f) return core::Error("zip: " + named(e.name) + ": " + zip_strerror(za));
  const auto sizeError = [&] {
    return core::Error("el tamaño de " + named(e.name) + " no es el que declara el paquete (" + std::to_string(e.size) +
                       " bytes)");
  };
  std::string buf(1 << 16, '\0');
  int64_t got = 0;
  for (;;) {
    // One byte past the declared size is enough to tell data that goes on.
    const auto want = static_cast<zip_uint64_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), e.size - got + 1));
    const zip_int64_t n = zip_fread(f.get(), buf.data(), want);
    if (n < 0) return core::Error("zip: " + named(e.name) + ": " + zip_file_strerror(f.get()));
    if (n == 0) break;
    got += n;
    if (got > e.size) return sizeError();
    if (core::Status err = take(std::string_view(buf.data(), static_cast<size_t>(n)))) return err;
  }
  if (got != e.size) return sizeError();
  return std::nullopt;
}

// The files the bundle's seal in the archive lists as executable, by their names in the archive.
// The seal is not trusted here: it only says which files get 0755, and the check of the
// extracted bundle refuses it unless it is the team's and every mode is the one it implies.
std::set<std::string> executablesOf(zip_t* za, const std::vector<Entry>& entries, const std::string& prefix) {
  const std::string name = prefix + sealTextFile;
  std::set<std::string> out;
  for (const Entry& e : entries) {
    if (e.name != name || e.kind != EntryKind::file || e.size > static_cast<int64_t>(maxSealFile)) continue;
    std::string text;
    if (readData(za, e, [&](std::string_view piece) -> core::Status {
          text += piece;
          return std::nullopt;
        }))
      return {};
    auto seal = ParseSeal(text);
    if (!seal) return {};
    for (const SealEntry& s : seal->entries)
      if (s.kind == EntryKind::file && s.executable) out.insert(prefix + s.path);
  }
  return out;
}

// Writes the entries below the folder `dest`, each through folders opened one by one without
// following links.
class Extraction {
 public:
  Extraction(zip_t* za, core::UniqueFd dest, std::set<std::string> executables)
      : za_(za), dest_(std::move(dest)), executables_(std::move(executables)) {}

  core::Status run(const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
      std::string leaf;
      auto parent = parentOf(e.name, leaf);
      if (!parent) return parent.error();
      core::Status err = e.kind == EntryKind::folder ? folder(parent->get(), leaf, e.name)
                         : e.kind == EntryKind::file ? file(parent->get(), leaf, e)
                                                     : link(parent->get(), leaf, e);
      if (err) return err;
    }
    // The new names are on disk with the data, so that a swap right after outlives a power cut.
    for (const std::string& rel : made_) {
      const core::UniqueFd fd(::openat(dest_.get(), rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd || ::fsync(fd.get()) != 0) return core::errnoError("fsync " + core::excerpt(rel), errno);
    }
    return std::nullopt;
  }

 private:
  // The folder `name` in the open folder `at` (`rel` below dest), made with 0755 when missing.
  core::Result<core::UniqueFd> openFolder(int at, const std::string& name, const std::string& rel) {
    core::UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno == ENOENT) {
      if (::mkdirat(at, name.c_str(), 0700) != 0)
        return core::fail(core::errnoError("mkdir " + core::excerpt(rel), errno));
      made_.push_back(rel);
      fd.reset(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd && ::fchmod(fd.get(), 0755) != 0)
        return core::fail(core::errnoError("chmod " + core::excerpt(rel), errno));
    }
    if (!fd && (errno == ELOOP || errno == ENOTDIR)) return core::fail(named(rel) + " está dos veces en el paquete");
    if (!fd) return core::fail(core::errnoError("open " + core::excerpt(rel), errno));
    return fd;
  }

  // The folder holding `rel`, every folder on the way made when missing; `leaf` is what is left.
  core::Result<core::UniqueFd> parentOf(const std::string& rel, std::string& leaf) {
    core::UniqueFd at(::fcntl(dest_.get(), F_DUPFD_CLOEXEC, 0));
    if (!at) return core::fail(core::errnoError("dup", errno));
    for (size_t start = 0;;) {
      const size_t slash = rel.find('/', start);
      if (slash == std::string::npos) {
        leaf = rel.substr(start);
        return at;
      }
      auto next = openFolder(at.get(), rel.substr(start, slash - start), rel.substr(0, slash));
      if (!next) return next;
      at = std::move(*next);
      start = slash + 1;
    }
  }

  core::Status folder(int at, const std::string& leaf, const std::string& rel) {
    auto fd = openFolder(at, leaf, rel);
    return fd ? core::Status() : fd.error();
  }

  core::Status file(int at, const std::string& leaf, const Entry& e) {
    core::UniqueFd fd(::openat(at, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno == EEXIST) return core::Error(named(e.name) + " está dos veces en el paquete");
    if (!fd) return core::errnoError("open " + core::excerpt(e.name), errno);
    if (core::Status err = readData(za_, e, [&](std::string_view piece) -> core::Status {
          if (int w = core::writeAll(fd.get(), piece)) return core::errnoError("write " + core::excerpt(e.name), w);
          return std::nullopt;
        }))
      return err;
    const mode_t mode = executables_.contains(e.name) ? 0755 : 0644;
    if (::fchmod(fd.get(), mode) != 0) return core::errnoError("chmod " + core::excerpt(e.name), errno);
    if (::fsync(fd.get()) != 0) return core::errnoError("fsync " + core::excerpt(e.name), errno);
    if (int c = fd.close(); c != 0) return core::errnoError("close " + core::excerpt(e.name), c);
    return std::nullopt;
  }

  core::Status link(int at, const std::string& leaf, const Entry& e) {
    if (e.size < 1 || e.size >= PATH_MAX) return core::Error("el enlace " + named(e.name) + " no es válido");
    std::string target;
    if (core::Status err = readData(za_, e, [&](std::string_view piece) -> core::Status {
          target += piece;
          return std::nullopt;
        }))
      return err;
    if (target.find('\0') != std::string::npos) return core::Error("el enlace " + named(e.name) + " no es válido");
    if (::symlinkat(target.c_str(), at, leaf.c_str()) != 0) {
      if (errno == EEXIST) return core::Error(named(e.name) + " está dos veces en el paquete");
      return core::errnoError("symlink " + core::excerpt(e.name), errno);
    }
    return std::nullopt;
  }

  zip_t* za_;
  core::UniqueFd dest_;
  std::set<std::string> executables_;
  std::vector<std::string> made_;  // folders made, below dest
};

}  // namespace

core::Status ValidateZip(const std::string& path, const std::string& prefix) {
  auto za = openZip(path, ZIP_RDONLY);
  if (!za) return za.error();
  const zip_int64_t n = zip_get_num_entries(za->get(), 0);
  if (n <= 0) return core::Error("el paquete está vacío");
  for (zip_int64_t i = 0; i < n; ++i) {
    // Raw bytes, as stored: the prefix is compared byte for byte.
    const char* name = zip_get_name(za->get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) return core::Error("zip: " + std::string(zip_strerror(za->get())));
    if (!insidePrefix(name, prefix)) return core::Error("entrada fuera del paquete: " + named(name));
  }
  return std::nullopt;
}

core::Status ExtractZip(const std::string& path, const std::string& dest, const std::string& prefix,
                        const ExtractLimits& limits) {
  // Stricter reading: every entry's own record must agree with the directory.
  auto za = openZip(path, ZIP_RDONLY | ZIP_CHECKCONS);
  if (!za) return za.error();
  auto entries = entriesOf(za->get(), prefix, limits);
  if (!entries) return entries.error();
  if (core::Status e = fitsTheDisk(*entries, dest, limits)) return e;
  if (::mkdir(dest.c_str(), 0700) != 0) return core::errnoError("mkdir " + dest, errno);
  core::UniqueFd fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  core::Status err;
  if (!fd) err = core::errnoError("open " + dest, errno);
  else err = Extraction(za->get(), std::move(fd), executablesOf(za->get(), *entries, prefix)).run(*entries);
  if (err) core::removeAll(dest);
  return err;
}

}  // namespace deskupdate
