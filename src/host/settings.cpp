// config.json: the receive folder, read once at start and written when the user changes it.
#include "host/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "host/host.h"

std::string configPath() { return core::joinPath({core::dataDir(), "config.json"}); }

config loadConfig() {
  config c;
  auto text = core::readFile(configPath());
  if (!text) return c;
  config read;
  const core::json::Field fields[] = {core::json::textField("saveDir", &read.SaveDir)};
  if (core::json::decodeObject(*text, fields, core::json::Trailing::forbidden)) return c;
  return read;
}

std::string config::serialize() const {
  std::string out = "{\n  \"saveDir\": ";
  core::json::appendStringLiteral(out, SaveDir);
  out += "\n}";
  return out;
}

core::Status config::save() const {
  if (core::Status e = core::mkdirAll(core::dataDir(), 0700)) return e;
  const std::string path = configPath();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::errnoError("open " + path, errno);
  const std::string bytes = serialize();
  if (int err = core::writeAll(fd, bytes)) {
    ::close(fd);
    return core::errnoError("write " + path, err);
  }
  if (::close(fd) != 0) return core::errnoError("close " + path, errno);
  return std::nullopt;
}

std::string config::saveDir() const {
  return SaveDir.empty() ? core::desktopDir() : SaveDir;
}

std::string config::saveDirName() const { return SaveDir.empty() ? "el escritorio" : SaveDir; }

void host::showSettings() {
  const std::string text =
      "Los archivos recibidos se guardan en " + cfg.saveDirName() + ".\n\n¿Quieres elegir otra carpeta?";
  if (!ask("ULVO Desk · Configuración", text)) return;
  const std::string chosen = chooseFolder(cfg.saveDir());
  if (chosen.empty()) return;
  // The new folder stays in effect for this run even when it cannot be saved.
  cfg.SaveDir = chosen;
  if (core::Status e = cfg.save()) message("ULVO Desk", "No se ha podido guardar la configuración: " + e->text());
}
