// Lexical path operations and the host's per-user folders.
#include "core/paths.h"

#include <linux/limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/files.h"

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

Result<std::string> realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return fail(errnoError("realpath " + path, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Result<std::string> ownExecutable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return fail(errnoError("readlink /proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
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

std::string dataDir() { return joinPath({homeDir(), ".local/share/ULVO Desk"}); }
std::string logDir() { return joinPath({homeDir(), ".local/state/ULVO Desk"}); }
std::string logFile() { return joinPath({logDir(), "ulvo-desk.log"}); }
std::string cacheDir() { return joinPath({homeDir(), ".cache/ULVO Desk"}); }

namespace {

// The path a line of user-dirs.dirs gives KEY, or nothing when the line is not one for KEY in the
// file's own form: KEY="$HOME/..." or KEY="/...", meant to be read by a shell, so inside the
// quotes a backslash escapes $ ` " and \. A line a shell would read otherwise (no quotes, a
// relative path, another variable, text after the closing quote) is not guessed at.
std::optional<std::string> userDirLine(std::string_view line, std::string_view key, const std::string& home) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && (blank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
  if (!line.starts_with(key) || line.substr(key.size()).substr(0, 2) != "=\"") return std::nullopt;
  line.remove_prefix(key.size() + 2);
  if (line.size() < 1 || line.back() != '"') return std::nullopt;
  line.remove_suffix(1);
  bool inHome = false;
  if (line.starts_with("$HOME") && (line.size() == 5 || line[5] == '/')) {
    inHome = true;
    line.remove_prefix(5);
  } else if (!line.starts_with('/')) {
    return std::nullopt;
  }
  std::string path;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 == line.size()) return std::nullopt;  // it escapes the closing quote
    if (c == '\\' && std::string_view("$`\"\\").find(line[i + 1]) != std::string_view::npos) c = line[++i];
    else if (c == '"' || c == '$' || c == '`' || c == '\0') return std::nullopt;
    path += c;
  }
  if (!inHome) return cleanPath(path);
  const std::string joined = joinPath({home, path});
  return joined.empty() ? "." : joined;
}

// The folder user-dirs.dirs names for KEY (its last line for KEY that reads as one), else
// HOME/fallback.
std::string userDir(std::string_view key, std::string_view fallback) {
  const std::string home = homeDir();
  std::optional<std::string> found;
  if (auto text = readFile(joinPath({home, ".config/user-dirs.dirs"}))) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      const size_t end = std::min(rest.find('\n'), rest.size());
      if (auto dir = userDirLine(rest.substr(0, end), key, home)) found = std::move(dir);
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  return found ? *found : joinPath({home, fallback});
}

}  // namespace

std::string desktopDir() { return userDir("XDG_DESKTOP_DIR", "Desktop"); }
std::string documentsDir() { return userDir("XDG_DOCUMENTS_DIR", "Documents"); }
std::string recordingsDir() { return joinPath({documentsDir(), "ULVO Grabaciones"}); }

}  // namespace core
