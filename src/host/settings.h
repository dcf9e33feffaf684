// The user's one setting, the receive folder, kept in config.json in the data folder.
#pragma once

#include <string>

#include "core/error.h"

struct config {
  std::string SaveDir;  // "saveDir": full path of the receive folder; empty when none was chosen

  // Writes config.json (data folder 0700, file 0600), whole or not at all: a failure leaves the
  // file saved before as it was.
  core::Status save() const;
  // The effective receive folder: SaveDir, else the user's desktop folder.
  std::string saveDir() const;
  // The folder's name for messages: SaveDir, else "el escritorio".
  std::string saveDirName() const;
  // The exact bytes save() writes.
  std::string serialize() const;
};

std::string configPath();
// Reads config.json; a missing, unreadable or malformed file gives the defaults, silently.
config loadConfig();
// Removes the temporary files of saves that a crash or a power cut interrupted (".config.json-*"
// beside config.json). Only at start, with the instance lock held: no save is under way then.
void removeConfigLeftovers();
