// config.json: the receive folder, read once at start and written when the user changes it.
#include "host/settings.h"

#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"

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
