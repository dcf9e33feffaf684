// The pieces of an installation: finding the installed bundle and checking the extracted one (its
// seal, team, version and executable), and taking up a swap that was cut short.
#include "host/update/install.h"

#include <unistd.h>

#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "deskswap/swap.h"
#include "deskupdate/bundle.h"
#include "deskupdate/seal.h"
#include "deskupdate/team.h"
#include "deskupdate/version.h"

core::Result<std::string> executablePath(const InstallTools& tools) {
  if (!tools.exe.empty()) return core::realPath(tools.exe);
  auto own = core::ownExecutable();
  if (!own) return own;
  return core::realPath(*own);
}

core::Result<std::string> bundleOfExe(const std::string& path) {
  const std::string a = core::dirName(path), b = core::dirName(a), c = core::dirName(b);
  if (core::baseName(a) != "MacOS" || core::baseName(b) != "Contents" || !c.ends_with(".app"))
    return core::fail("ULVO Desk no se está ejecutando como aplicación instalada");
  return c;
}

std::string swapProgram(const InstallTools& tools, const std::string& exe) {
  return tools.swap.empty() ? core::dirName(exe) + "/ulvo-desk-swap" : tools.swap;
}

core::Result<std::string> ownBundle(const InstallTools& tools) {
  auto exe = executablePath(tools);
  if (!exe) return exe;
  return bundleOfExe(*exe);
}

bool installedByPackage(const std::string& bundle) {
  auto mark = core::readStart(core::joinPath({bundle, build::packageMark}), build::packageMark, 4096);
  if (!mark) return false;
  auto named = core::realPath(core::trimSpace(*mark));
  return named && *named == bundle;
}

core::Status verifyApp(const std::string& app, const std::string& version, const std::string& inside,
                       const InstallTools& tools) {
  // Before anything of the bundle is read: a build without a signing team cannot tell a genuine
  // release.
  if (tools.teamID.empty()) return core::Error("esta compilación de ULVO Desk no está firmada para actualizarse sola");
  auto key = deskupdate::PublicKeyFromBase64(tools.teamKey);
  if (!key) return core::Error("firma no válida: " + key.error().text());
  auto seal = deskupdate::VerifySeal(app, *key);
  if (!seal) return core::Error("firma no válida: " + seal.error().text());
  if (seal->identifier.empty())
    return core::Error("no se puede leer la firma: el sello no nombra el identificador del paquete");
  if (seal->team.empty()) return core::Error("no se puede leer la firma: el sello no nombra el equipo");
  if (seal->identifier != tools.bundleID)
    return core::Error("el identificador del paquete es " + core::quote(seal->identifier) + ", no " +
                       core::quote(tools.bundleID));
  if (seal->team != tools.teamID)
    return core::Error("firmado por el equipo " + core::quote(seal->team) + ", no por el de Grupo Tarsi");
  auto plistVersion = deskupdate::BundleVersion(app);
  if (!plistVersion) return core::Error("no se puede leer la versión del paquete: ", plistVersion.error());
  const std::string bundleVersion = core::trimSpace(*plistVersion);
  if (bundleVersion != version)
    return core::Error("el paquete es la versión " + core::quote(bundleVersion) + " y el servidor anuncia la " +
                       core::quote(version));
  if (!deskupdate::Newer(version, build::version))
    return core::Error("la versión " + core::quote(version) + " no es posterior a la instalada (" + build::version +
                       ")");
  if (core::Status e = deskupdate::CanRun(app, inside))
    return core::Error("este sistema no puede ejecutar la aplicación: " + e->text());
  return std::nullopt;
}

void resumeInterruptedSwap(core::Logger& log) {
  auto exe = executablePath({});
  if (!exe) return;
  auto bundle = bundleOfExe(*exe);
  if (bundle && !installedByPackage(*bundle))
    deskswap::resumeIfInterrupted(*bundle, exe->substr(bundle->size() + 1), swapProgram({}, *exe), log);
}
