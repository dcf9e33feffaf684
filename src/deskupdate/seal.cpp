// The seal of a bundle: its text form, the walk that lists a bundle's entries, and the writing and
// checking of a signed seal.
#include "deskupdate/seal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "core/unique_handle.h"
#include "deskupdate/digest.h"

namespace deskupdate {
namespace {

const std::string_view header = "ulvo-desk-seal 1";

const char* kindWord(EntryKind k) {
  switch (k) {
    case EntryKind::folder: return "dir";
    case EntryKind::file: return "file";
    case EntryKind::link: return "link";
  }
  return "";
}

// A value a line can hold: not empty, no tab, no line feed.
bool fieldFits(std::string_view s) { return !s.empty() && s.find_first_of("\t\n") == std::string_view::npos; }

// A path below the bundle in clean relative form, other than the seal's own files.
bool sealablePath(std::string_view p) {
  return fieldFits(p) && p != "." && p != ".." && !p.starts_with('/') && !p.starts_with("../") &&
         core::cleanPath(p) == p && p != sealTextFile && p != sealSignatureFile;
}

// A size as RenderSeal writes it: decimal, no sign, no leading zero, within 64 bits.
bool readSize(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return false;
  out = static_cast<int64_t>(v);
  return true;
}

std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

bool parseEntry(std::string_view line, SealEntry& e) {
  const auto f = splitTabs(line);
  const auto bit = [](std::string_view s, bool& x) {
    x = s == "x";
    return s == "x" || s == "-";
  };
  if (f[0] == "dir" && f.size() == 3) {
    e.kind = EntryKind::folder;
    e.path = f[2];
    return bit(f[1], e.executable) && sealablePath(e.path);
  }
  if (f[0] == "file" && f.size() == 5) {
    e.kind = EntryKind::file;
    e.sha256 = f[3];
    e.path = f[4];
    return bit(f[1], e.executable) && readSize(f[2], e.size) && isDigestText(e.sha256) && sealablePath(e.path);
  }
  if (f[0] == "link" && f.size() == 3) {
    e.kind = EntryKind::link;
    e.path = f[1];
    e.target = f[2];
    return sealablePath(e.path) && fieldFits(e.target);
  }
  return false;
}

// A path of the bundle in an error: its names come from the package, so only a start of them.
std::string named(std::string_view path) { return core::quoteExcerpt(path); }

// The mode an installation gives an entry: 0755 for folders and executable files, 0644 for the
// other files.
unsigned installedMode(bool folder, bool executable) { return folder || executable ? 0755 : 0644; }

std::string octal(unsigned mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0%o", mode);
  return buf;
}

// The walk of one bundle. Paths in errors are relative to the bundle, as the seal names them.
class Scanner {
 public:
  Scanner(std::string root, Modes modes)
      : root_(std::move(root)), realRoot_(core::realPath(root_).value_or("")), modes_(modes) {}

  core::Result<std::vector<SealEntry>> run() {
    if (core::Status e = walk("")) return core::fail(*e);
    std::sort(out_.begin(), out_.end(), [](const SealEntry& a, const SealEntry& b) { return a.path < b.path; });
    return std::move(out_);
  }

 private:
  std::string full(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

  core::Status walk(const std::string& rel) {
    core::UniqueDir dir(::opendir(full(rel).c_str()));
    if (!dir) return core::errnoError("opendir " + (rel.empty() ? root_ : core::excerpt(rel)), errno);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* d = ::readdir(dir.get())) {
      const std::string_view name = d->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) return core::errnoError("readdir " + (rel.empty() ? root_ : core::excerpt(rel)), errno);
    dir.reset();
    for (const std::string& name : names) {
      const std::string path = rel.empty() ? name : rel + "/" + name;
      if (path == sealTextFile || path == sealSignatureFile) continue;
      if (core::Status e = entry(path)) return e;
    }
    return std::nullopt;
  }

  core::Status entry(const std::string& path) {
    if (!fieldFits(path)) return core::Error("el nombre de " + named(path) + " no cabe en el sello");
    struct stat st;
    if (::lstat(full(path).c_str(), &st) != 0) return core::errnoError("lstat " + core::excerpt(path), errno);
    SealEntry e;
    e.path = path;
    if (S_ISDIR(st.st_mode)) {
      e.kind = EntryKind::folder;
      e.executable = st.st_mode & S_IXUSR;
      if (core::Status err = checkMode(path, st.st_mode, true, e.executable)) return err;
      out_.push_back(std::move(e));
      return walk(path);
    }
    if (S_ISREG(st.st_mode)) {
      e.kind = EntryKind::file;
      if (core::Status err = hashFile(e)) return err;
    } else if (S_ISLNK(st.st_mode)) {
      e.kind = EntryKind::link;
      if (core::Status err = readLink(e)) return err;
    } else {
      return core::Error(named(path) + " no es un archivo, una carpeta ni un enlace");
    }
    out_.push_back(std::move(e));
    return std::nullopt;
  }

  // Size and digest from one read of the file, so that both describe the same bytes.
  core::Status hashFile(SealEntry& e) {
    const core::UniqueFd fd(::open(full(e.path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return core::errnoError("open " + core::excerpt(e.path), errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
      return core::Error(named(e.path) + " no es un archivo, una carpeta ni un enlace");
    e.executable = st.st_mode & S_IXUSR;
    if (core::Status err = checkMode(e.path, st.st_mode, false, e.executable)) return err;
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 digest;
    buf_.resize(1 << 20);
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::errnoError("read " + core::excerpt(e.path), errno);
      if (n == 0) break;
      digest.add(std::string_view(buf_.data(), static_cast<size_t>(n)));
      e.size += n;
    }
    e.sha256 = digest.hex();
    return std::nullopt;
  }

  // A link must lead to an entry of the bundle, and its target, read as written, must not step
  // out of the bundle on the way: the bundle is moved and may be renamed after the check, and a
  // path through its parent folder would then lead elsewhere.
  core::Status readLink(SealEntry& e) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(full(e.path).c_str(), buf, sizeof buf);
    if (n < 0) return core::errnoError("readlink " + core::excerpt(e.path), errno);
    e.target.assign(buf, static_cast<size_t>(n));
    const std::string lexical = core::cleanPath(core::dirName(e.path) + "/" + e.target);
    const std::string real = core::realPath(full(e.path)).value_or("");
    const bool inside = fieldFits(e.target) && !e.target.starts_with('/') && lexical != ".." &&
                        !lexical.starts_with("../") && !real.empty() && !realRoot_.empty() &&
                        (real == realRoot_ || real.starts_with(realRoot_ + "/"));
    if (!inside) return core::Error("el enlace " + named(e.path) + " no lleva a nada dentro del paquete");
    return std::nullopt;
  }

  // An installed bundle holds only the modes its installation gives: no entry another user may
  // change, none with a bit the seal does not record.
  core::Status checkMode(const std::string& path, mode_t mode, bool folder, bool executable) const {
    const unsigned want = installedMode(folder, executable), got = mode & 07777;
    if (modes_ == Modes::installed && got != want)
      return core::Error(named(path) + " tiene los permisos " + octal(got) + ", no " + octal(want));
    return std::nullopt;
  }

  std::string root_, realRoot_;
  Modes modes_;
  std::vector<SealEntry> out_;
  std::string buf_;
};

// A whole small file of the bundle, never through a link.
core::Result<std::string> readSealFile(const std::string& bundle, const char* rel) {
  auto data = core::readStart(bundle + "/" + rel, rel, maxSealFile + 1, O_NOFOLLOW);
  if (data && data->size() > maxSealFile) return core::fail(std::string(rel) + " es demasiado grande");
  return data;
}

core::Status writeSealFile(const std::string& bundle, const char* rel, std::string_view data) {
  const std::string path = bundle + "/" + rel;
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return core::errnoError("open " + path, errno);
  if (::fchmod(fd.get(), 0644) != 0) return core::errnoError("chmod " + path, errno);
  return core::writeFile(std::move(fd), path, data);
}

// Gives each of the bundle's entries the mode an installation gives it.
core::Status setInstalledModes(const std::string& bundle, const std::vector<SealEntry>& entries) {
  for (const SealEntry& e : entries) {
    if (e.kind == EntryKind::link) continue;
    const std::string path = bundle + "/" + e.path;
    if (::chmod(path.c_str(), installedMode(e.kind == EntryKind::folder, e.executable)) != 0)
      return core::errnoError("chmod " + core::excerpt(e.path), errno);
  }
  return std::nullopt;
}

// The first difference between what the seal lists and what the bundle holds, in path order.
core::Status compareEntries(const std::vector<SealEntry>& sealed, const std::vector<SealEntry>& found) {
  size_t i = 0, j = 0;
  while (i < sealed.size() || j < found.size()) {
    if (j == found.size() || (i < sealed.size() && sealed[i].path < found[j].path))
      return core::Error("falta " + named(sealed[i].path));
    if (i == sealed.size() || found[j].path < sealed[i].path)
      return core::Error(named(found[j].path) + " no está en el sello");
    const SealEntry &s = sealed[i++], &f = found[j++];
    const std::string q = named(s.path);
    if (s.kind != f.kind) return core::Error(q + " ha cambiado de tipo");
    if (s.size != f.size || s.sha256 != f.sha256) return core::Error("el contenido de " + q + " ha cambiado");
    if (s.executable != f.executable) return core::Error(q + " ha cambiado de permiso de ejecución");
    if (s.target != f.target) return core::Error("el enlace " + q + " ha cambiado de destino");
  }
  return std::nullopt;
}

}  // namespace

std::string RenderSeal(const Seal& seal) {
  std::string out(header);
  out += '\n';
  if (!seal.identifier.empty()) out += "identifier\t" + seal.identifier + "\n";
  if (!seal.team.empty()) out += "team\t" + seal.team + "\n";
  for (const SealEntry& e : seal.entries) {
    out += kindWord(e.kind);
    out += '\t';
    switch (e.kind) {
      case EntryKind::folder: out += std::string(e.executable ? "x" : "-") + "\t" + e.path; break;
      case EntryKind::file:
        out += std::string(e.executable ? "x" : "-") + "\t" + std::to_string(e.size) + "\t" + e.sha256 + "\t" + e.path;
        break;
      case EntryKind::link: out += e.path + "\t" + e.target; break;
    }
    out += '\n';
  }
  return out;
}

core::Result<Seal> ParseSeal(std::string_view text) {
  Seal seal;
  int number = 0;
  const auto bad = [&] { return core::fail("el sello no se puede leer (línea " + std::to_string(number) + ")"); };
  while (!text.empty()) {
    ++number;
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return bad();
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (number == 1) {
      if (line != header) return bad();
      continue;
    }
    // The identifier and the team come right after the first line, in this order, or not at all.
    const bool noEntries = seal.entries.empty();
    if (line.starts_with("identifier\t") && noEntries && seal.identifier.empty() && seal.team.empty()) {
      seal.identifier = line.substr(11);
      if (!fieldFits(seal.identifier)) return bad();
      continue;
    }
    if (line.starts_with("team\t") && noEntries && seal.team.empty()) {
      seal.team = line.substr(5);
      if (!fieldFits(seal.team)) return bad();
      continue;
    }
    SealEntry e;
    if (!parseEntry(line, e)) return bad();
    if (!noEntries && !(seal.entries.back().path < e.path)) return bad();
    seal.entries.push_back(std::move(e));
  }
  if (number == 0) return bad();
  return seal;
}

core::Result<std::vector<SealEntry>> ScanBundle(const std::string& bundle, Modes modes) {
  return Scanner(bundle, modes).run();
}

core::Status WriteSeal(const std::string& bundle, const Seal& seal, const SigningKey& key) {
  const std::string text = RenderSeal(seal);
  if (core::Status e = core::mkdirAll(bundle + "/" + core::dirName(sealTextFile), 0755)) return e;
  if (core::Status e = writeSealFile(bundle, sealTextFile, text)) return e;
  auto signature = key.Sign(text);
  if (!signature) return signature.error();
  return writeSealFile(bundle, sealSignatureFile, *signature);
}

core::Status SealBundle(const std::string& bundle, const std::string& identifier, const SigningKey& key) {
  if (!fieldFits(identifier)) return core::Error("identificador del paquete no válido: " + core::quote(identifier));
  // The seal's folder is an entry of the bundle like any other, so it is there before the walk.
  if (core::Status e = core::mkdirAll(bundle + "/" + core::dirName(sealTextFile), 0755)) return e;
  auto entries = ScanBundle(bundle);
  if (!entries) return entries.error();
  if (core::Status e = setInstalledModes(bundle, *entries)) return e;
  return WriteSeal(bundle, Seal{identifier, TeamID(key.PublicKey()), std::move(*entries)}, key);
}

core::Result<Seal> VerifySeal(const std::string& bundle, std::string_view rawPublicKey) {
  auto text = readSealFile(bundle, sealTextFile);
  if (!text) return core::fail(text.error());
  auto signature = readSealFile(bundle, sealSignatureFile);
  if (!signature) return core::fail(signature.error());
  // Nothing of the text is read before the signature has proved that the team wrote it.
  if (!VerifySignature(rawPublicKey, *text, *signature))
    return core::fail("el sello no está firmado con la clave de publicación");
  auto seal = ParseSeal(*text);
  if (!seal) return seal;
  auto found = ScanBundle(bundle, Modes::installed);
  if (!found) return core::fail(found.error());
  if (core::Status e = compareEntries(seal->entries, *found)) return core::fail(*e);
  return seal;
}

}  // namespace deskupdate
