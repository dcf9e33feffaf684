// Update checks: the hourly schedule, the check when the main window is shown, the check the user
// asks for, and the question about a new version. Every check runs on the host's task group and
// holds the service itself, which the host's destructor keeps until the group has ended.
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
#include "host/dialogs.h"
#include "host/update/install.h"
#include "host/update/updates.h"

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

core::Result<deskupdate::Release> updater::fetchRelease() {
  if (tools.rootKey.empty()) return deskupdate::Fetch(checks, face_.origin, manifestPath);
  auto root = deskupdate::PublicKeyFromBase64(tools.rootKey);
  if (!root) return core::fail(root.error());
  const deskupdate::Trust trust{*root, now(), acceptedSerial()};
  auto rel = deskupdate::Fetch(checks, face_.origin, manifestPath, &trust);
  if (!rel) return rel;
  // A newer certificate retires every older one from now on.
  std::lock_guard lock(serialMu);
  if (rel->Serial > acceptedSerial()) {
    core::Status e = core::mkdirAll(core::dataDir(), 0700);
    if (!e) e = core::replaceFile(serialPath(), std::to_string(rel->Serial) + "\n");
    if (e) face_.log.warn("no se puede guardar el certificado aceptado", {{"err", *e}});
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

void updater::checkOnShow() {
  assert(core::onMainThread());
  const int64_t last = this->last.load();
  if (last == 0) return;
  // Ten minutes after the latest check began, a declined version may be asked about again. A
  // clock set back so that the check lies in the future does nothing.
  const int64_t now = this->now();
  if (now < last || now - last < 600) return;
  setSkipped("");
  face_.tasks.start([this](std::stop_token) { checkUpdate(CheckKind::scheduled); });
}

void updater::startUpdateChecks() {
  if (auto bundle = ownBundle(tools); bundle && installedByPackage(*bundle)) watchPackageUpgrades(*bundle);
  face_.tasks.start([this](std::stop_token stop) {
    cleanupLeftovers();
    // With updates off the server is never asked.
    if (face_.pol.updates == UpdatePolicy::off) return;
    if (!sleep(std::chrono::seconds(3), stop)) return;
    // The hour is counted from the end of each check, question and installation included.
    for (;;) {
      checkUpdate(CheckKind::scheduled);
      if (!sleep(std::chrono::seconds(3600), stop)) return;
    }
  });
}

void updater::startManualCheck() {
  face_.tasks.start([this](std::stop_token) { checkUpdate(CheckKind::manual); });
}

void updater::startPageCheck() {
  if (pageCheck.exchange(true)) return;
  const auto started = face_.tasks.start([this](std::stop_token) {
    checkUpdate(CheckKind::manual);
    pageCheck.store(false);
  });
  if (!started) pageCheck.store(false);
}

void updater::checkUpdate(CheckKind kind) {
  const bool manual = kind == CheckKind::manual;
  if (face_.pol.updates == UpdatePolicy::off) {
    if (manual)
      dialog::message("ULVO Desk", "Tu organización gestiona las actualizaciones de ULVO Desk en este equipo.");
    return;
  }
  last.store(now());
  auto rel = fetchRelease();
  if (!rel) {
    const core::Error& err = rel.error();
    if (err.is(deskupdate::ErrPublishing)) {
      face_.log.info("comprobar actualizaciones", {{"aviso", err}});
      if (manual)
        dialog::message(
            "ULVO Desk",
            "Se está publicando una versión nueva de ULVO Desk en el servidor.\n\nEn un minuto te avisará solo.");
      // Asked again in 70 s, whoever started this check, for as long as the server publishes;
      // one such wait at a time, however many checks met the publishing server meanwhile.
      if (!followUp.exchange(true)) {
        const auto started = face_.tasks.start([this](std::stop_token stop) {
          const bool waited = sleep(std::chrono::seconds(70), stop);
          followUp.store(false);
          if (waited) checkUpdate(CheckKind::scheduled);
        });
        if (!started) followUp.store(false);
      }
      return;
    }
    face_.log.warn("comprobar actualizaciones", {{"err", err}});
    if (manual)
      dialog::message("ULVO Desk", "No se ha podido comprobar si hay una versión nueva de ULVO Desk:\n\n" + err.text());
    return;
  }
  if (deskupdate::Newer(rel->Version, build::version)) {
    face_.log.info("versión nueva de ULVO Desk", {{"instalada", build::version}, {"publicada", rel->Version}});
    if (face_.pol.updates == UpdatePolicy::notify) {
      tellManaged(*rel, kind);
      return;
    }
    // Before anything is downloaded: the package manager alone updates a bundle of the package.
    if (auto bundle = ownBundle(tools); bundle && installedByPackage(*bundle)) {
      tellPackaged(*rel, *bundle, kind);
      return;
    }
    // A scheduled check does not ask again about the version the user declined.
    if (manual || !skippedIs(rel->Version)) askUpdate(*rel);
    return;
  }
  if (manual)
    dialog::message("ULVO Desk", std::string("Ya tienes la última versión de ULVO Desk (") + build::version + ").");
}

void updater::tellManaged(const deskupdate::Release& rel, CheckKind kind) {
  // A scheduled check tells once per version; the user who asked is always answered.
  if (!tellOnce(rel.Version) && kind != CheckKind::manual) return;
  dialog::message("ULVO Desk · Actualización",
                  "Hay una versión nueva de ULVO Desk: " + rel.Version + " (tienes la " + build::version +
                      ").\n\nTu organización instala las actualizaciones de ULVO Desk en este "
                      "equipo.");
}

std::optional<bool> updater::askAlone(const std::string& text) {
  // Nothing while an installation runs or another question is on screen, even for a manual check.
  if (busy.load()) return std::nullopt;
  bool notAsking = false;
  if (!asking.compare_exchange_strong(notAsking, true)) return std::nullopt;
  const bool yes = dialog::ask("ULVO Desk · Actualización", text);
  asking.store(false);
  return yes;
}

void updater::askUpdate(const deskupdate::Release& rel) {
  std::string text = "Hay una versión nueva de ULVO Desk: " + rel.Version + " (tienes la " + build::version +
                     ").\n\n¿Actualizar ahora? ULVO Desk se cerrará unos segundos y se volverá a abrir solo.";
  if (const int32_t n = face_.nViewers.load(); n >= 1)
    text += "\n\nTienes " + std::to_string(n) + (n == 1 ? " sesión" : " sesiones") +
            " abiertas: se terminarán. Si prefieres acabarlas antes, pulsa «No» y se te avisará la próxima vez que "
            "abras ULVO Desk.";
  const std::optional<bool> yes = askAlone(text);
  if (!yes) return;
  if (!*yes) {
    setSkipped(rel.Version);
    face_.log.info("actualización aplazada", {{"version", rel.Version}});
    return;
  }
  bool idle = false;
  if (!busy.compare_exchange_strong(idle, true)) return;
  // On success the application is already quitting and busy stays set.
  if (core::Status err = install(rel)) {
    busy.store(false);
    face_.log.error("actualización", {{"err", *err}});
    dialog::message("ULVO Desk", "No se ha podido actualizar ULVO Desk:\n\n" + err->text() +
                                     "\n\nPuedes descargar la versión nueva desde la consola, en «Descargas».");
  }
}
