// Reading the policy file and logging what it sets: the receive folder, the update checks and the
// proxy (the host applies them, host.cpp).
#include "host/policies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "core/url.h"

namespace {

// More than any policy file needs; a larger one is no policy file.
constexpr size_t maxPolicyBytes = 65536;

// Whether only root can change which file the path names: every folder from the file's own up to
// "/", as the open found them (links resolved), is root's and writable by nobody else, unless its
// sticky bit keeps others from renaming or removing what is not theirs (/tmp).
core::Status rootOnlyFolders(int fd) {
  const auto real = core::realPath("/proc/self/fd/" + std::to_string(fd));
  if (!real) return real.error();
  for (std::string dir = core::dirName(*real);; dir = core::dirName(dir)) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return core::errnoError("lstat " + dir, errno);
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
    if (st.st_uid != 0 || othersWrite)
      return core::Error("la carpeta " + dir + " no es de root o la pueden modificar otros usuarios");
    if (dir == "/") return std::nullopt;
  }
}

// The file's text, when the file may set policies: only root can have written it, or put it
// where it is, so neither the user nor anything the user runs can set or lift a policy.
core::Result<std::string> trustedText(const std::string& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return core::fail(core::errnoError("open", errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return core::fail(core::errnoError("fstat", errno));
  if (!S_ISREG(st.st_mode)) return core::fail("no es un archivo normal");
  if (st.st_uid != 0) return core::fail("el archivo no es de root");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return core::fail("el grupo u otros usuarios pueden modificar el archivo");
  if (core::Status e = rootOnlyFolders(fd.get())) return core::fail(*e);
  // One byte past the bound tells a file that is too large.
  auto text = core::readStartOf(fd.get(), "", maxPolicyBytes + 1);
  if (!text) return core::fail(text.error());
  if (text->size() > maxPolicyBytes)
    return core::fail("el archivo pasa de " + std::to_string(maxPolicyBytes) + " bytes");
  return text;
}

// Each key's reading of its value: the value to keep, or why it is refused.
core::Result<std::string> receiveFolderOf(const core::json::Member& m) {
  const std::string& v = m.text;
  const bool home = v.starts_with("~/"), absolute = v.starts_with("/");
  if (!m.isText || (!home && !absolute) || v.find('\0') != std::string::npos)
    return core::fail("se esperaba una ruta absoluta o que empiece por ~/");
  return home ? core::joinPath({core::homeDir(), v.substr(2)}) : core::cleanPath(v);
}

core::Result<std::string> proxyOf(const core::json::Member& m) {
  if (m.isText && m.text == "direct") return std::string("direct://");
  const std::optional<core::Url> u = m.isText ? core::readUrl(m.text) : std::nullopt;
  const std::string scheme = u ? core::asciiLower(u->scheme) : "";
  const bool known = scheme == "http" || scheme == "https" || scheme == "socks5";
  if (!u || !known || u->host.empty() || (!u->target.empty() && u->target != "/"))
    return core::fail("se esperaba una URL http://, https:// o socks5:// de un proxy, o \"direct\"");
  // The scheme as the web view's settings and libcurl expect it.
  return scheme + m.text.substr(u->scheme.size());
}

std::optional<UpdatePolicy> updatesOf(const core::json::Member& m) {
  if (!m.isText) return std::nullopt;
  if (m.text == "auto") return UpdatePolicy::automatic;
  if (m.text == "notify") return UpdatePolicy::notify;
  if (m.text == "off") return UpdatePolicy::off;
  return std::nullopt;
}

const char* updatesName(UpdatePolicy u) {
  return u == UpdatePolicy::notify ? "notify" : u == UpdatePolicy::off ? "off" : "auto";
}

// The proxy as the log shows it: without its user information, which may hold a password.
std::string shownProxy(const std::string& proxy) {
  const std::optional<core::Url> u = core::readUrl(proxy);
  return proxy == "direct://" || !u ? "direct" : core::originText(*u);
}

}  // namespace

policies loadPolicies(const std::string& path, core::Logger& log) {
  policies p;
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return p;
  const auto text = trustedText(path);
  if (!text) {
    log.error("políticas ignoradas", {{"ruta", path}, {"err", text.error()}});
    return p;
  }
  const auto members = core::json::readMembers(*text);
  if (!members) {
    log.error("políticas ignoradas", {{"ruta", path}, {"err", core::Error("no es un objeto JSON: ", members.error())}});
    return p;
  }
  bool setFolder = false, setUpdates = false, setProxy = false;
  for (const core::json::Member& m : *members) {
    auto refuse = [&](const std::string& why) {
      log.error("política ignorada", {{"ruta", path}, {"clave", m.key}, {"err", why}});
    };
    if (core::equalFold(m.key, "ReceiveFolder")) {
      auto v = receiveFolderOf(m);
      if (!v) refuse(v.error().text());
      else p.receiveFolder = *v;
      setFolder = setFolder || v;
    } else if (core::equalFold(m.key, "Updates")) {
      const auto v = updatesOf(m);
      if (!v) refuse("se esperaba \"auto\", \"notify\" u \"off\"");
      else p.updates = *v;
      setUpdates = setUpdates || v;
    } else if (core::equalFold(m.key, "Proxy")) {
      auto v = proxyOf(m);
      if (!v) refuse(v.error().text());
      else p.proxy = *v;
      setProxy = setProxy || v;
    } else {
      refuse("clave desconocida");
    }
  }
  if (setFolder) log.info("política", {{"ruta", path}, {"clave", "ReceiveFolder"}, {"valor", p.receiveFolder}});
  if (setUpdates) log.info("política", {{"ruta", path}, {"clave", "Updates"}, {"valor", updatesName(p.updates)}});
  if (setProxy) log.info("política", {{"ruta", path}, {"clave", "Proxy"}, {"valor", shownProxy(p.proxy)}});
  return p;
}
