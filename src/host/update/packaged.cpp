// A bundle the system's package installed: the update checks point the user to the package
// manager instead of downloading anything, and once the package manager has put another version
// in place under the running host, the user is offered a restart into it.
#include <unistd.h>

#include <optional>

#include "build_settings.h"
#include "core/paths.h"
#include "core/task.h"
#include "core/text.h"
#include "core/watch.h"
#include "deskupdate/bundle.h"
#include "deskupdate/release.h"
#include "deskupdate/version.h"
#include "host/dialogs.h"
#include "host/update/install.h"
#include "host/update/updates.h"
#include "shell/desk.h"

namespace {

// The version the bundle on disk names now; empty while it cannot be read (the package manager
// is replacing it, or has removed it).
std::string versionOnDisk(const std::string& bundle) {
  auto v = deskupdate::BundleVersion(bundle);
  return v ? core::trimSpace(*v) : std::string();
}

}  // namespace

void updater::tellPackaged(const deskupdate::Release& rel, const std::string& bundle, CheckKind kind) {
  const bool manual = kind == CheckKind::manual;
  // The package manager may have put the release in place already: then only a restart is left,
  // which the watch has offered by itself.
  if (const std::string onDisk = versionOnDisk(bundle);
      !onDisk.empty() && onDisk != build::version && !deskupdate::Newer(rel.Version, onDisk)) {
    if (manual) offerRestart(onDisk);
    return;
  }
  // A scheduled check tells once per version; the user who asked is always answered.
  if (!tellOnce(rel.Version) && !manual) return;
  face_.log.info("actualización con el gestor de paquetes", {{"version", rel.Version}});
  dialog::message(
      "ULVO Desk · Actualización",
      "Hay una versión nueva de ULVO Desk: " + rel.Version + " (tienes la " + build::version +
          ").\n\nULVO Desk está instalado con el gestor de paquetes del sistema y se actualiza con él: abre el "
          "actualizador de software del escritorio o escribe en un terminal:\n\nsudo apt update && sudo apt "
          "install ulvo-desk");
}

void updater::watchPackageUpgrades(const std::string& bundle) {
  face_.tasks.start([this, bundle](std::stop_token stop) {
    const std::string plist = core::joinPath({bundle, "Contents", "Info.plist"});
    std::string asked = build::version;  // the version on disk the user was last asked about
    std::string logged = build::version;
    while (!stop.stop_requested()) {
      // A new watch each round, opened before the file is read, so that no change slips between
      // the two; the package manager may also have removed the folder and made it anew.
      auto watch = core::FileWatch::open(plist);
      const std::string onDisk = versionOnDisk(bundle);
      if (!onDisk.empty() && onDisk != asked) {
        // The package manager renames the new files into place one after another: the version
        // counts once the file has stayed as it is for a while.
        if (watch) {
          watch->settle(packageQuiet, stop);
          if (stop.stop_requested()) return;
          if (versionOnDisk(bundle) != onDisk) continue;
        }
        if (onDisk != logged)
          face_.log.info("paquete actualizado", {{"anterior", build::version}, {"instalada", onDisk}});
        logged = onDisk;
        if (offerRestart(onDisk)) {
          asked = onDisk;
          continue;
        }
      }
      if (watch) watch->wait(packagePoll, stop);
      else core::pause(stop, packagePoll);
    }
  });
}

bool updater::offerRestart(const std::string& version) {
  std::string text = "El gestor de paquetes ha instalado la versión " + version + " de ULVO Desk (estás usando la " +
                     build::version + ").\n\n¿Reiniciar ahora para usar la versión " + version +
                     "? ULVO Desk se cerrará unos segundos y se volverá a abrir solo.";
  if (const int32_t n = face_.nViewers.load(); n == 1) text += "\n\nTienes 1 sesión abierta: se terminará.";
  else if (n > 1) text += "\n\nTienes " + std::to_string(n) + " sesiones abiertas: se terminarán.";
  const std::optional<bool> yes = askAlone(text);
  if (!yes) return false;
  if (!*yes) {
    face_.log.info("reinicio aplazado", {{"version", version}});
    return true;
  }
  bool idle = false;
  if (!busy.compare_exchange_strong(idle, true)) return true;
  // On success the application is already quitting and busy stays set.
  core::Status err = [&]() -> core::Status {
    auto exe = executablePath(tools);
    if (!exe) return exe.error();
    // The executable at the same path, which is the new version's now.
    if (core::Status e = handOver({swapProgram(tools, *exe), "relaunch", std::to_string(::getpid()), *exe}))
      return core::Error("no se puede iniciar el reinicio: ", *e);
    face_.quit();
    return std::nullopt;
  }();
  if (err) {
    busy.store(false);
    face_.log.error("reinicio", {{"err", *err}});
    dialog::message("ULVO Desk", "No se ha podido reiniciar ULVO Desk:\n\n" + err->text() +
                                     "\n\nCiérralo y vuelve a abrirlo para usar la versión " + version + ".");
  }
  return true;
}
