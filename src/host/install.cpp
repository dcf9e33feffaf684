// Installing a release: download into a private work folder beside the installed bundle, check
// and extract the archive, verify the new bundle, end the sessions, start the swap script, quit.
#include "host/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "core/paths.h"
#include "core/process.h"
#include "core/task.h"
#include "core/text.h"
#include "deskupdate/archive.h"
#include "deskupdate/release.h"
#include "deskupdate/version.h"
#include "host/host.h"
#include "shell/desk.h"

namespace {

// Replaces the running bundle with a downloaded release. host::install finds the bundle from the
// executable's path, has fetchAndCheck fill a new work folder in the bundle's parent, and goes on
// only once verifyApp has passed. The exchange itself is left to a detached shell script that
// waits for this process to end, so the script is started before the quit. Failures travel up as
// values, and install removes the work folder on those that follow its creation. cleanupLeftovers
// later finds what remains by the two names below.
const char* const workPrefix = ".ulvo-desk-update-";
// The swap script spells this suffix out in its own `backup` line; the two must stay equal, or
// cleanupLeftovers looks for a folder the script never makes.
const char* const backupSuffix = ".update-old";

// A new folder ".ulvo-desk-update-N" in `parent`, mode 0700, never one that already exists.
core::Result<std::string> makeWorkFolder(const std::string& parent) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = core::joinPath({parent, workPrefix + std::to_string(rd())});
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    // Only a taken name is worth another draw; any other error, such as a missing permission, is
    // returned at once.
    if (errno != EEXIST) return core::fail(core::errnoError("mkdir " + path, errno));
  }
  return core::fail("mkdir " + parent + ": no hay un nombre libre para la carpeta de trabajo");
}

void removeAll(const std::string& path) {
  std::error_code ec;
  // The error_code form reports failures without throwing, and the code is dropped: a path that is
  // already gone or cannot be removed stops nobody.
  std::filesystem::remove_all(path, ec);
}

// The steps that follow the work folder: any failure here has it removed by the caller.
core::Status fetchAndCheck(const deskupdate::Release& rel, const std::string& origin, const std::string& work,
                           const installTools& tools) {
  const std::string package = core::joinPath({work, "ULVO-Desk.zip"});
  const std::string unpacked = core::joinPath({work, "nuevo"});
  const deskupdate::Client installClient(tools.downloadTimeout);
  if (core::Status e = deskupdate::Download(installClient, origin, rel, package)) return core::Error("descarga: ", *e);
  // Comes before unzip, so a refused archive is never extracted.
  if (core::Status e = deskupdate::ValidateZip(package, "ULVO Desk.app/"))
    return core::Error("el paquete no es válido: ", *e);
  core::RunOutput out = core::run({tools.unzip, "-q", package, "-d", unpacked});
  if (out.error) return core::Error("no se puede descomprimir: " + core::trimSpace(out.output));
  // The bundle name repeats the prefix given to ValidateZip, and install builds this same path
  // under "nuevo" for the swap; change them together.
  if (core::Status e = verifyApp(core::joinPath({unpacked, "ULVO Desk.app"}), rel.Version, tools))
    return core::Error("la versión descargada no pasa la verificación: ", *e);
  return std::nullopt;
}

}  // namespace

// Sleeps at most 150 times 0.2 s, about 30 s, for the old process to end, and otherwise exits with
// the bundle untouched. An old backup is removed and the bundle moved aside first, because mv onto
// an existing folder would put the source inside it. If the new bundle cannot be moved in, the old
// one is moved back, and the last line starts whichever stands at $app.
const char* const swapScript = R"sh(pid=$1 new=$2 app=$3 work=$4 exe=$5
backup="$app.update-old"
# A process in state Z has ended but is not yet reaped: it counts as ended.
alive() {
  st=$(ps -o stat= -p "$pid" 2>/dev/null) || return 1
  st=$(printf '%s' "$st" | tr -d ' \t\n')
  case $st in ''|Z*) return 1 ;; esac
  return 0
}
n=0
while alive; do
  if [ "$n" -ge 150 ]; then exit 1; fi
  sleep 0.2
  n=$((n + 1))
done
rm -rf "$backup"
mv "$app" "$backup" || exit 1
if mv "$new" "$app"; then
  rm -rf "$backup" "$work"
else
  mv "$backup" "$app"
  rm -rf "$work"
fi
"$app/$exe" </dev/null >/dev/null 2>&1 &
)sh";

// A path set in tools.exe takes the place of the /proc reading; either way realpath resolves links
// and fails when the file does not exist.
core::Result<std::string> executablePath(const installTools& tools) {
  std::string path = tools.exe;
  if (path.empty()) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return core::fail(core::errnoError("readlink /proc/self/exe", errno));
    // readlink writes no terminating zero, so the length has to come from its result.
    path.assign(buf, static_cast<size_t>(n));
  }
  // Given a null buffer, realpath allocates the result, which is freed once copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return core::fail(core::errnoError("realpath " + path, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

core::Result<std::string> bundleOfExe(const std::string& path) {
  // For "/Applications/ULVO Desk.app/Contents/MacOS/x", a ends in "MacOS", b in "Contents", and c
  // is "/Applications/ULVO Desk.app".
  const std::string a = core::dirName(path), b = core::dirName(a), c = core::dirName(b);
  if (core::baseName(a) != "MacOS" || core::baseName(b) != "Contents" || !c.ends_with(".app"))
    return core::fail("ULVO Desk no se está ejecutando como aplicación instalada");
  return c;
}

core::Result<std::string> ownBundle(const installTools& tools) {
  auto exe = executablePath(tools);
  if (!exe) return exe;
  return bundleOfExe(*exe);
}

// Keeps the first line found for each key. Keys are matched at the start of a line, so
// "TeamIdentifier=" is not taken for "Identifier=".
signingInfo parseCodesign(const std::string& report) {
  signingInfo info;
  bool haveID = false, haveTeam = false;
  size_t start = 0;
  while (start < report.size()) {
    size_t end = report.find('\n', start);
    // A last line without a line feed ends at the text's size; start then passes it and the loop
    // stops.
    if (end == std::string::npos) end = report.size();
    std::string_view line(report.data() + start, end - start);
    start = end + 1;
    if (!haveID && line.starts_with("Identifier=")) {
      info.identifier = core::trimSpace(line.substr(11));
      haveID = true;
    } else if (!haveTeam && line.starts_with("TeamIdentifier=")) {
      info.team = core::trimSpace(line.substr(15));
      haveTeam = true;
    }
  }
  return info;
}

core::Status verifyApp(const std::string& app, const std::string& version, const installTools& tools) {
  // Before any tool runs: a build without a signing team cannot tell a genuine release.
  if (tools.teamID.empty()) return core::Error("esta compilación de ULVO Desk no está firmada para actualizarse sola");
  core::RunOutput sig = core::run({tools.codesign, "--verify", "--deep", "--strict", app});
  if (sig.error) return core::Error("firma no válida: " + core::trimSpace(sig.output));
  // codesign prints these details on stderr, so this run must not be limited to stdout as the
  // plist reading below is.
  core::RunOutput report = core::run({tools.codesign, "-dv", "--verbose=4", app});
  if (report.error) return core::Error("no se puede leer la firma: " + core::trimSpace(report.output));
  const signingInfo info = parseCodesign(report.output);
  if (info.identifier != tools.bundleID)
    return core::Error("el identificador del paquete es " + core::quote(info.identifier) + ", no " +
                       core::quote(tools.bundleID));
  if (info.team != tools.teamID)
    return core::Error("firmado por el equipo " + core::quote(info.team) + ", no por el de Grupo Tarsi");
  // Only stdout is kept, so that a warning cannot become part of the version compared next.
  core::RunOutput plist = core::run({tools.plistBuddy, "-c", "Print :CFBundleVersion",
                                     core::joinPath({app, "Contents", "Info.plist"})},
                                    core::Capture::stdoutOnly);
  if (plist.error) return core::Error("no se puede leer la versión del paquete: ", *plist.error);
  const std::string bundleVersion = core::trimSpace(plist.output);
  // An exact comparison of texts: "1.2" and "1.2.0" count as different here.
  if (bundleVersion != version)
    return core::Error("el paquete es la versión " + core::quote(bundleVersion) + " y el servidor anuncia la " +
                       core::quote(version));
  // An older release with a valid signature would pass the checks above; this one keeps it from
  // being installed over a newer version.
  if (!deskupdate::Newer(version, build::version))
    return core::Error("la versión " + core::quote(version) + " no es posterior a la instalada (" + build::version + ")");
  core::RunOutput assess = core::run({tools.spctl, "--assess", "--type", "execute", app});
  if (assess.error)
    return core::Error("macOS no acepta la aplicación (¿no está notarizada?): " + core::trimSpace(assess.output));
  return std::nullopt;
}

core::Status host::install(const deskupdate::Release& rel) {
  const installTools& tools = upd.tools;
  // The full path is kept, not just the bundle that ownBundle would give, because the restart
  // needs the part inside the bundle.
  auto exe = executablePath(tools);
  if (!exe) return exe.error();
  auto bundle = bundleOfExe(*exe);
  if (!bundle) return bundle.error();
  if (bundle->find("/AppTranslocation/") != std::string::npos)
    return core::Error(
        "macOS ejecuta ULVO Desk desde una copia temporal de solo lectura. Muévelo a la carpeta Aplicaciones, ábrelo "
        "desde allí y vuelve a intentarlo");
  const std::string parent = core::dirName(*bundle);
  // The parent is what matters: making the work folder and renaming the bundle both change its
  // entries.
  if (::access(parent.c_str(), W_OK) != 0)
    return core::Error("no tienes permiso para modificar la carpeta " + parent +
                       ". Mueve ULVO Desk a una carpeta tuya o a Aplicaciones");
  auto work = makeWorkFolder(parent);
  if (!work) return work.error();

  if (core::Status e = fetchAndCheck(rel, consoleOrigin, *work, tools)) {
    removeAll(*work);
    return e;
  }
  log.info("actualización verificada", {{"version", rel.Version}, {"destino", *bundle}});

  // The pages end their sessions on their own; nobody waits for them beyond the pause below.
  if (auto list = ids.load())
    for (int32_t id : *list) eval(id, "window.ulvoDeskEnd && ulvoDeskEnd()");
  upd.sleep(std::chrono::seconds(1));

  const std::string newBundle = core::joinPath({*work, "nuevo", "ULVO Desk.app"});
  // The executable's place inside the bundle, so that the new version starts from the same one.
  const std::string inside = exe->substr(bundle->size() + 1);
  // The "sh" after the script becomes $0, so the pid is $1 and the path inside the bundle, such as
  // "Contents/MacOS/x", is $5. Passed as arguments, paths with spaces need no escaping.
  auto pid = core::startDetached(
      {tools.sh, "-c", swapScript, "sh", std::to_string(::getpid()), newBundle, *bundle, *work, inside});
  if (!pid) {
    removeAll(*work);
    return core::Error("no se puede iniciar el cambio: ", pid.error());
  }
  // The script itself waits for this process to end, so waiting for it on this thread would hold
  // up the quit.
  core::startTask([p = *pid] { core::reap(p); });
  deskQuit();
  return std::nullopt;
}

// Matches work folders by prefix alone, including one an installation is still using, so it must
// not run while an install or swap is under way.
void host::cleanupLeftovers() {
  auto bundle = ownBundle(upd.tools);
  if (!bundle) return;
  const std::string parent = core::dirName(*bundle);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(parent, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().starts_with(workPrefix)) removeAll(it->path().string());
  removeAll(*bundle + backupSuffix);
}
