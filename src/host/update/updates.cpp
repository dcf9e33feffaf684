// Update checks: the hourly schedule, the check when the main window is shown, the check the user
// asks for, and the question about a new version. Every check runs on the host's task group and
// holds the host itself, whose destructor waits for the group before any member goes.
#include <cassert>
#include <charconv>

#include "build_settings.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/task.h"
#include "deskupdate/release.h"
#include "deskupdate/team.h"
#include "deskupdate/trust.h"
#include "deskupdate/version.h"
#include "host/host.h"
#include "host/update/install.h"

namespace {

const char* const manifestPath = "/descargas/ulvo-desk-linux.json";

// The highest serial of a team certificate this user's ULVO Desk has accepted: certificates with a
// lower one are retired. It lies in the data folder, so that it outlives every version.
const char* const serialFile = "certificado-equipo";
std::string serialPath() { return core::joinPath({core::dataDir(), serialFile}); }

int64_t acceptedSerial() {
  auto text = core::readStart(serialPath(), serialFile, 32);
  int64_t serial = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), serial);
  return serial;
}

}  // namespace

core::Result<deskupdate::Release> host::fetchRelease() {
  if (upd.tools.rootKey.empty()) return deskupdate::Fetch(upd.checks, consoleOrigin, manifestPath);
  auto root = deskupdate::PublicKeyFromBase64(upd.tools.rootKey);
  if (!root) return core::fail(root.error());
  const deskupdate::Trust trust{*root, upd.now(), acceptedSerial()};
  auto rel = deskupdate::Fetch(upd.checks, consoleOrigin, manifestPath, &trust);
  if (!rel) return rel;
  // A newer certificate retires every older one from now on.
  std::lock_guard lock(upd.serialMu);
  if (rel->Serial > acceptedSerial()) {
    core::Status e = core::mkdirAll(core::dataDir(), 0700);
    if (!e) e = core::replaceFile(serialPath(), std::to_string(rel->Serial) + "\n");
    if (e) log.warn("no se puede guardar el certificado aceptado", {{"err", *e}});
  }
  return rel;
}

int64_t wallClock() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

bool sleepFor(std::chrono::seconds d, std::stop_token stop) { return core::pause(stop, d); }

void updater::useProxy(deskupdate::ProxyFor proxyFor) {
  tools.proxyFor = proxyFor;
  checks = deskupdate::Client(std::chrono::seconds(20), {}, std::move(proxyFor));
}

void updater::setSkipped(const std::string& version) {
  std::lock_guard lock(mu);
  skipped = version;
}

bool updater::skippedIs(const std::string& version) {
  std::lock_guard lock(mu);
  return skipped == version;
}

bool updater::tellOnce(const std::string& version) {
  std::lock_guard lock(mu);
  if (told == version) return false;
  told = version;
  return true;
}

void host::checkOnShow() {
  assert(core::onMainThread());
  const int64_t last = upd.last.load();
  if (last == 0) return;
  // Ten minutes after the latest check began, a declined version may be asked about again. A
  // clock set back so that the check lies in the future does nothing.
  const int64_t now = upd.now();
  if (now < last || now - last < 600) return;
  upd.setSkipped("");
  tasks.start([this](std::stop_token) { checkUpdate(CheckKind::scheduled); });
}

void host::startUpdateChecks() {
  if (auto bundle = ownBundle(upd.tools); bundle && installedByPackage(*bundle)) watchPackageUpgrades(*bundle);
  tasks.start([this](std::stop_token stop) {
    cleanupLeftovers();
    // With updates off the server is never asked.
    if (pol.updates == UpdatePolicy::off) return;
    if (!upd.sleep(std::chrono::seconds(3), stop)) return;
    // The hour is counted from the end of each check, question and installation included.
    for (;;) {
      checkUpdate(CheckKind::scheduled);
      if (!upd.sleep(std::chrono::seconds(3600), stop)) return;
    }
  });
}

void host::startManualCheck() {
  tasks.start([this](std::stop_token) { checkUpdate(CheckKind::manual); });
}

void host::startPageCheck() {
  if (upd.pageCheck.exchange(true)) return;
  const auto started = tasks.start([this](std::stop_token) {
    checkUpdate(CheckKind::manual);
    upd.pageCheck.store(false);
  });
  if (!started) upd.pageCheck.store(false);
}

void host::checkUpdate(CheckKind kind) {
  const bool manual = kind == CheckKind::manual;
  if (pol.updates == UpdatePolicy::off) {
    if (manual) message("ULVO Desk", "Tu organización gestiona las actualizaciones de ULVO Desk en este equipo.");
    return;
  }
  upd.last.store(upd.now());
  auto rel = fetchRelease();
  if (!rel) {
    const core::Error& err = rel.error();
    if (err.is(deskupdate::ErrPublishing)) {
      log.info("comprobar actualizaciones", {{"aviso", err}});
      if (manual)
        message("ULVO Desk",
                "Se está publicando una versión nueva de ULVO Desk en el servidor.\n\nEn un minuto te avisará solo.");
      // Asked again in 70 s, whoever started this check, for as long as the server publishes;
      // one such wait at a time, however many checks met the publishing server meanwhile.
      if (!upd.followUp.exchange(true)) {
        const auto started = tasks.start([this](std::stop_token stop) {
          const bool waited = upd.sleep(std::chrono::seconds(70), stop);
          upd.followUp.store(false);
          if (waited) checkUpdate(CheckKind::scheduled);
        });
        if (!started) upd.followUp.store(false);
      }
      return;
    }
    log.warn("comprobar actualizaciones", {{"err", err}});
    if (manual)
      message("ULVO Desk", "No se ha podido comprobar si hay una versión nueva de ULVO Desk:\n\n" + err.text());
    return;
  }
  if (deskupdate::Newer(rel->Version, build::version)) {
    log.info("versión nueva de ULVO Desk", {{"instalada", build::version}, {"publicada", rel->Version}});
    if (pol.updates == UpdatePolicy::notify) {
      tellManaged(*rel, kind);
      return;
    }
    // Before anything is downloaded: the package manager alone updates a bundle of the package.
    if (auto bundle = ownBundle(upd.tools); bundle && installedByPackage(*bundle)) {
      tellPackaged(*rel, *bundle, kind);
      return;
    }
    // A scheduled check does not ask again about the version the user declined.
    if (manual || !upd.skippedIs(rel->Version)) askUpdate(*rel);
    return;
  }
  if (manual) message("ULVO Desk", std::string("Ya tienes la última versión de ULVO Desk (") + build::version + ").");
}

void host::tellManaged(const deskupdate::Release& rel, CheckKind kind) {
  // A scheduled check tells once per version; the user who asked is always answered.
  if (!upd.tellOnce(rel.Version) && kind != CheckKind::manual) return;
  message("ULVO Desk · Actualización", "Hay una versión nueva de ULVO Desk: " + rel.Version + " (tienes la " +
                                           build::version +
                                           ").\n\nTu organización instala las actualizaciones de ULVO Desk en este "
                                           "equipo.");
}

std::optional<bool> host::askAlone(const std::string& text) {
  // Nothing while an installation runs or another question is on screen, even for a manual check.
  if (upd.busy.load()) return std::nullopt;
  bool notAsking = false;
  if (!upd.asking.compare_exchange_strong(notAsking, true)) return std::nullopt;
  const bool yes = ask("ULVO Desk · Actualización", text);
  upd.asking.store(false);
  return yes;
}

void host::askUpdate(const deskupdate::Release& rel) {
  std::string text = "Hay una versión nueva de ULVO Desk: " + rel.Version + " (tienes la " + build::version +
                     ").\n\n¿Actualizar ahora? ULVO Desk se cerrará unos segundos y se volverá a abrir solo.";
  if (const int32_t n = nViewers.load(); n >= 1)
    text += "\n\nTienes " + std::to_string(n) + (n == 1 ? " sesión" : " sesiones") +
            " abiertas: se terminarán. Si prefieres acabarlas antes, pulsa «No» y se te avisará la próxima vez que "
            "abras ULVO Desk.";
  const std::optional<bool> yes = askAlone(text);
  if (!yes) return;
  if (!*yes) {
    upd.setSkipped(rel.Version);
    log.info("actualización aplazada", {{"version", rel.Version}});
    return;
  }
  bool idle = false;
  if (!upd.busy.compare_exchange_strong(idle, true)) return;
  // On success the application is already quitting and busy stays set.
  if (core::Status err = install(rel)) {
    upd.busy.store(false);
    log.error("actualización", {{"err", *err}});
    message("ULVO Desk", "No se ha podido actualizar ULVO Desk:\n\n" + err->text() +
                             "\n\nPuedes descargar la versión nueva desde la consola, en «Descargas».");
  }
}
