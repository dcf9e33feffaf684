// The settings panel of the menu: the receive folder, shown, or chosen and saved.
#include <cassert>

#include "core/task.h"
#include "host/dialogs.h"
#include "host/host.h"

void host::showSettings() {
  assert(core::onMainThread());
  if (!pol.receiveFolder.empty()) {
    dialog::message("ULVO Desk · Configuración", "Los archivos recibidos se guardan en " + pol.receiveFolder +
                                                     ".\n\nTu organización ha fijado esta carpeta.");
    return;
  }
  const std::string text =
      "Los archivos recibidos se guardan en " + cfg.saveDirName() + ".\n\n¿Quieres elegir otra carpeta?";
  if (!dialog::ask("ULVO Desk · Configuración", text)) return;
  const std::string chosen = dialog::chooseFolder(cfg.saveDir());
  if (chosen.empty()) return;
  // The new folder stays in effect for this run even when it cannot be saved.
  cfg.SaveDir = chosen;
  // Flushing the file and its folder to disk may take long on a slow disk: the save runs off the
  // main thread, after the saves asked for before it, with the settings of this moment.
  transfers.saveSettings(cfg);
}
