// The bundle version with libplist, and the check that this system can run an ELF executable.
#include "deskupdate/bundle.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <plist/plist.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace deskupdate {
namespace {

// Info.plist files are a few kilobytes; nothing larger is read.
constexpr size_t maxPlist = 1u << 20;

// The ELF header of a program file; false when the file does not start with one of this process's
// class (the header structures below are the native ones).
bool elfHeader(const std::string& bytes, ElfW(Ehdr) & h) {
  if (bytes.size() < sizeof h || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) return false;
  std::memcpy(&h, bytes.data(), sizeof h);
  return true;
}

// The program loader a program names (PT_INTERP); empty for a static program.
core::Result<std::string> interpreterOf(int fd, const ElfW(Ehdr) & h, const std::string& name) {
  if (h.e_phentsize != sizeof(ElfW(Phdr))) return core::fail(core::quote(name) + " no es un programa ELF");
  for (unsigned i = 0; i < h.e_phnum; ++i) {
    ElfW(Phdr) ph;
    if (::pread(fd, &ph, sizeof ph, static_cast<off_t>(h.e_phoff + i * sizeof ph)) != sizeof ph)
      return core::fail(core::quote(name) + " no es un programa ELF");
    if (ph.p_type != PT_INTERP) continue;
    std::string interp(std::min<size_t>(ph.p_filesz, PATH_MAX), '\0');
    if (::pread(fd, interp.data(), interp.size(), static_cast<off_t>(ph.p_offset)) !=
        static_cast<ssize_t>(interp.size()))
      return core::fail(core::quote(name) + " no es un programa ELF");
    interp.resize(std::strlen(interp.c_str()));
    return interp;
  }
  return std::string();
}

}  // namespace

core::Result<std::string> BundleVersion(const std::string& bundle) {
  const std::string name = "Contents/Info.plist";
  auto data = core::readStart(bundle + "/" + name, name, maxPlist + 1);
  if (!data) return data;
  plist_t root = nullptr;
  // A bundle's Info.plist is XML or binary. Each is read by its own call, which every libplist has
  // alike: plist_from_memory changed its arguments in 2.3 and reads JSON and OpenStep text there.
  if (data->size() <= maxPlist) {
    const auto size = static_cast<uint32_t>(data->size());
    if (plist_is_binary(data->data(), size)) plist_from_bin(data->data(), size, &root);
    else plist_from_xml(data->data(), size, &root);
  }
  if (!root) return core::fail(name + " no es una lista de propiedades");
  std::unique_ptr<void, decltype(&plist_free)> owner(root, plist_free);
  plist_t item = plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_item(root, "CFBundleVersion") : nullptr;
  if (!item || plist_get_node_type(item) != PLIST_STRING) return core::fail(name + " no tiene CFBundleVersion");
  char* value = nullptr;
  plist_get_string_val(item, &value);
  std::string version = value ? value : "";
  std::free(value);
  return version;
}

core::Status CanRun(const std::string& bundle, const std::string& inside) {
  const std::string exe = bundle + "/" + inside;
  const std::string q = core::quote(inside);
  auto own = core::readStart("/proc/self/exe", "/proc/self/exe", sizeof(ElfW(Ehdr)));
  ElfW(Ehdr) mine, theirs;
  if (!own || !elfHeader(*own, mine)) return core::Error("no se puede leer el programa en ejecución");
  auto start = core::readStart(exe, inside, sizeof(ElfW(Ehdr)));
  if (!start) return start.error();
  if (start->size() < EI_NIDENT || std::memcmp(start->data(), ELFMAG, SELFMAG) != 0)
    return core::Error(q + " no es un programa ELF");
  if (!elfHeader(*start, theirs) || theirs.e_ident[EI_CLASS] != mine.e_ident[EI_CLASS] ||
      theirs.e_ident[EI_DATA] != mine.e_ident[EI_DATA] || theirs.e_machine != mine.e_machine)
    return core::Error(q + " es un programa para otra arquitectura");
  if (theirs.e_type != ET_EXEC && theirs.e_type != ET_DYN) return core::Error(q + " no es un programa ELF");
  if (::access(exe.c_str(), X_OK) != 0) return core::Error(q + " no es ejecutable");

  const core::UniqueFd fd(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return core::errnoError("open " + inside, errno);
  auto interp = interpreterOf(fd.get(), theirs, inside);
  if (!interp) return interp.error();
  if (interp->empty()) return std::nullopt;  // a static program needs no libraries
  // The loader must be the system's: the check runs it, and nothing of the new bundle may run
  // before the swap.
  const std::string real = core::realPath(*interp).value_or(""), realBundle = core::realPath(bundle).value_or("");
  if (!interp->starts_with('/') || real.empty() || realBundle.empty() || real.starts_with(realBundle + "/"))
    return core::Error(q + " pide el cargador " + core::quote(*interp) + ", que no es de este sistema");
  // The loader lists the libraries without running the program, and fails on the first one that
  // does not resolve.
  core::RunOutput out = core::run({*interp, "--list", exe});
  if (out.error)
    return core::Error(out.output.empty() ? out.error->text() : core::excerpt(core::trimSpace(out.output)));
  return std::nullopt;
}

}  // namespace deskupdate
