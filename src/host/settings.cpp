// config.json: the receive folder, read once at start and written when the user changes it.
#include "host/settings.h"

#include <cassert>

#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/task.h"
#include "host/host.h"

std::string configPath() { return core::joinPath({core::dataDir(), "config.json"}); }

void removeConfigLeftovers() { core::removeStale(core::dataDir(), ".config.json-", ".tmp", 0); }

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
  // Written beside the old file and moved over it when whole: a crash, a power cut or a full
  // disk leaves the folder saved before, never an empty or cut file.
  return core::replaceFile(configPath(), serialize());
}

std::string config::saveDir() const { return SaveDir.empty() ? core::desktopDir() : SaveDir; }

std::string config::saveDirName() const { return SaveDir.empty() ? "el escritorio" : SaveDir; }

void host::showSettings() {
  assert(core::onMainThread());
  if (!pol.receiveFolder.empty()) {
    message("ULVO Desk · Configuración", "Los archivos recibidos se guardan en " + pol.receiveFolder +
                                             ".\n\nTu organización ha fijado esta carpeta.");
    return;
  }
  const std::string text =
      "Los archivos recibidos se guardan en " + cfg.saveDirName() + ".\n\n¿Quieres elegir otra carpeta?";
  if (!ask("ULVO Desk · Configuración", text)) return;
  const std::string chosen = chooseFolder(cfg.saveDir());
  if (chosen.empty()) return;
  // The new folder stays in effect for this run even when it cannot be saved.
  cfg.SaveDir = chosen;
  // Flushing the file and its folder to disk may take long on a slow disk: the save runs off the
  // main thread, after the saves asked for before it, with the settings of this moment.
  configSaves.push([this, settings = cfg] {
    core::Status e = settings.save();
    if (!e) return;
    // The message waits for the user on a task of its own: the queue never waits for the main
    // thread, which may itself wait for the queue (at quit).
    tasks.start([this, text = "No se ha podido guardar la configuración: " + e->text()](std::stop_token) {
      message("ULVO Desk", text);
    });
  });
}
