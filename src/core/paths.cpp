// Lexical path operations and the host's per-user folders.
#include "core/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace core {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!rooted) out.push_back(e);
      continue;
    }
    out.push_back(e);
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  return r.empty() ? "." : r;
}

std::string joinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? std::string() : cleanPath(joined);
}

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t k = p.rfind('/');
  return std::string(k == std::string_view::npos ? p : p.substr(k + 1));
}

std::string dirName(std::string_view p) {
  size_t k = p.rfind('/');
  if (k == std::string_view::npos) return ".";
  return cleanPath(p.substr(0, k + 1));
}

Status mkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return errnoError("mkdir " + path, ENOTDIR);
  }
  size_t k = path.find_last_not_of('/');
  if (k != std::string::npos) {
    size_t slash = path.rfind('/', k);
    if (slash != std::string::npos && slash > 0) {
      if (Status e = mkdirAll(path.substr(0, slash), mode)) return e;
    }
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return errnoError("mkdir " + path, err);
  }
  // mkdir's mode passes through the umask; the host's folders keep exactly the mode asked for.
  chmod(path.c_str(), mode);
  return std::nullopt;
}

std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h ? std::string(h) : std::string();
}

std::string dataDir() { return joinPath({homeDir(), "Library/Application Support/ULVO Desk"}); }
std::string logDir() { return joinPath({homeDir(), "Library/Logs/ULVO Desk"}); }
std::string logFile() { return joinPath({logDir(), "ulvo-desk.log"}); }
std::string recordingsDir() { return joinPath({homeDir(), "Documents/ULVO Grabaciones"}); }
std::string cacheDir() { return joinPath({homeDir(), "Library/Caches/ULVO Desk"}); }

}  // namespace core
