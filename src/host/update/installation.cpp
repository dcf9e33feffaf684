// Installing a release: download into a private work folder beside the installed bundle, check
// and extract the archive, verify the new bundle, end the sessions, start the swap program, quit.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base64.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/task.h"
#include "deskswap/answer.h"
#include "deskswap/swap.h"
#include "deskupdate/archive.h"
#include "deskupdate/release.h"
#include "deskupdate/team.h"
#include "host/bridge.h"
#include "host/update/install.h"
#include "host/update/updates.h"
#include "shell/desk.h"

namespace {

// The progress window of an installation: shown when the download begins, moved only when the
// bar would move, and closed when the installation fails or the application quits.
class DownloadWindow {
 public:
  explicit DownloadWindow(const deskupdate::Release& rel)
      : text_("Descargando ULVO Desk " + rel.Version + "…"), size_(std::max<int64_t>(rel.Size, 1)) {
    deskProgress(text_.c_str(), 0);
  }
  ~DownloadWindow() { close(); }
  DownloadWindow(const DownloadWindow&) = delete;
  DownloadWindow& operator=(const DownloadWindow&) = delete;

  void written(int64_t n) {
    const auto permille = static_cast<int32_t>(std::min(n, size_) * 1000 / size_);
    if (permille == shown_ || !open_) return;
    shown_ = permille;
    deskProgress(text_.c_str(), permille);
  }
  void close() {
    if (open_) deskProgress("", 0);
    open_ = false;
  }

 private:
  std::string text_;
  int64_t size_;
  int32_t shown_ = 0;
  bool open_ = true;
};

// Exchanges two new folders in the work folder, as the swap will exchange the bundles beside it.
core::Status canExchange(const std::string& work) {
  const std::string a = work + "/a", b = work + "/b";
  if (::mkdir(a.c_str(), 0700) != 0) return core::errnoError("mkdir " + a, errno);
  if (::mkdir(b.c_str(), 0700) != 0) return core::errnoError("mkdir " + b, errno);
  core::Status e = core::exchangePaths(a, b).err;
  ::rmdir(a.c_str());
  ::rmdir(b.c_str());
  return e;
}

// The steps that follow the work folder: any failure here has it removed by the caller.
core::Status fetchAndCheck(const deskupdate::Release& rel, const std::string& origin, const std::string& work,
                           const std::string& inside, const InstallTools& tools, DownloadWindow& progress) {
  const std::string package = core::joinPath({work, "ULVO-Desk.zip"});
  const std::string unpacked = core::joinPath({work, "nuevo"});
  const deskupdate::Client installClient(tools.downloadTimeout, {}, tools.proxyFor);
  if (core::Status e =
          deskupdate::Download(installClient, origin, rel, package, [&](int64_t n) { progress.written(n); }))
    return core::Error("descarga: ", *e);
  if (core::Status e = deskupdate::ValidateZip(package, "ULVO Desk.app/"))
    return core::Error("el paquete no es válido: ", *e);
  if (core::Status e = deskupdate::ExtractZip(package, unpacked, "ULVO Desk.app/", tools.unpack))
    return core::Error("no se puede descomprimir: ", *e);
  if (core::Status e = verifyApp(core::joinPath({unpacked, "ULVO Desk.app"}), rel.Version, inside, tools))
    return core::Error("la versión descargada no pasa la verificación: ", *e);
  return std::nullopt;
}

}  // namespace

core::Status updater::install(const deskupdate::Release& rel) {
  InstallTools tools = this->tools;
  // Under a root key the team is the one the manifest's certificate names.
  if (!tools.rootKey.empty()) {
    tools.teamKey = rel.TeamKey.empty() ? "" : core::base64::encode(rel.TeamKey);
    tools.teamID = rel.TeamKey.empty() ? "" : deskupdate::TeamID(rel.TeamKey);
  }
  auto exe = executablePath(tools);
  if (!exe) return exe.error();
  auto bundle = bundleOfExe(*exe);
  if (!bundle) return bundle.error();
  // The update checks never get here for such a bundle; nothing the package manager owns is ever
  // written, whoever runs the host.
  if (installedByPackage(*bundle))
    return core::Error("ULVO Desk está instalado con el gestor de paquetes del sistema y solo se actualiza con él");
  const std::string parent = core::dirName(*bundle);
  if (::access(parent.c_str(), W_OK) != 0)
    return core::Error("no tienes permiso para modificar la carpeta " + parent +
                       ". Mueve ULVO Desk a una carpeta tuya o a Aplicaciones");
  // A new private folder ".ulvo-desk-update-N", never one that already exists.
  auto work = core::createUniqueFolder(parent, deskswap::workPrefix, 0700);
  if (!work) return work.error();
  // The swap exchanges the bundles in one step; where the file system cannot, nothing is
  // downloaded for an installation that could only fail after the quit.
  if (core::Status e = canExchange(*work)) {
    core::removeAll(*work);
    return core::Error("la carpeta " + parent + " no permite cambiar la aplicación de una vez: ", *e);
  }

  // The executable's place inside the bundle, so that the new version starts from the same one.
  const std::string inside = exe->substr(bundle->size() + 1);
  DownloadWindow progress(rel);
  if (core::Status e = fetchAndCheck(rel, face_.origin, *work, inside, tools, progress)) {
    core::removeAll(*work);
    return e;
  }
  face_.log.info("actualización verificada", {{"version", rel.Version}, {"destino", *bundle}});

  const std::string newBundle = core::joinPath({*work, "nuevo", "ULVO Desk.app"});
  if (core::Status e = handOver(
          {swapProgram(tools, *exe), "install", std::to_string(::getpid()), newBundle, *bundle, *work, inside})) {
    core::removeAll(*work);
    return core::Error("no se puede iniciar el cambio: ", *e);
  }
  progress.close();
  face_.quit();
  return std::nullopt;
}

core::Status updater::handOver(const std::vector<std::string>& script) {
  // The pages end their sessions on their own; nobody waits for them beyond the pause below.
  if (auto list = face_.viewerIds.load())
    for (int32_t id : *list) face_.eval(id, pageScript::end());
  sleep(std::chrono::seconds(1), face_.tasks.token());
  auto pid = core::startDetached(script);
  if (!pid) return pid.error();
  // Detached, not a task of the host's: the swap program waits for the host to end, so its
  // reaper holds nothing but its process id.
  core::startDetachedTask([p = *pid] { core::reap(p); });
  return std::nullopt;
}

void updater::cleanupLeftovers() {
  auto bundle = ownBundle(tools);
  // What lies beside a bundle of the package belongs to the package manager too.
  if (bundle && !installedByPackage(*bundle)) deskswap::removeLeftovers(*bundle);
  // With the previous bundle gone this version is up: the swap that started it, if one did, is
  // done.
  deskswap::tellSwap(deskswap::Answer::up);
}
