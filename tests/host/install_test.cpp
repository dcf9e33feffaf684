// The installation with stand-in signing tools, the real unzip and a fake installed bundle in a
// temporary folder; the swap script run for real; one whole update in a child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "build_settings.h"
#include "core/process.h"
#include "deskupdate/release.h"
#include "host/host.h"
#include "host/install.h"
#include "shell/fake/fake_shell.h"
#include "update_support.h"

namespace {

using testsupport::exists;
using testsupport::readFile;
using updatetest::eventually;

const std::string endScript = "window.ulvoDeskEnd && ulvoDeskEnd()";

installTools standIns(const updatetest::Installation& inst) {
  installTools t;
  t.codesign = inst.toolDir + "/codesign";
  t.plistBuddy = inst.toolDir + "/PlistBuddy";
  t.spctl = inst.toolDir + "/spctl";
  t.teamID = "TARSI12345";
  t.exe = inst.exe;
  return t;
}

// The work folders left in the parent folder.
size_t workFolders(const std::string& parent) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(parent, ec))
    if (e.path().filename().string().starts_with(".ulvo-desk-update-")) ++n;
  return n;
}

deskupdate::Release releaseOf(const std::string& version, const std::string& package) {
  return {version, updatetest::sha256Hex(package), static_cast<int64_t>(package.size()), "/descargas/paquete.zip"};
}

TEST(Install, BundleOfExe) {
  const std::pair<std::string, std::string> cases[] = {
      {"/Applications/ULVO Desk.app/Contents/MacOS/ulvo-desk", "/Applications/ULVO Desk.app"},
      {"/home/u/Otro nombre.app/Contents/MacOS/x", "/home/u/Otro nombre.app"},
      {"/home/u/build/default/ulvo-desk", ""},
      {"/Applications/ULVO Desk.app/Contents/Resources/ulvo-desk", ""},
      {"/Applications/ULVO Desk.app/contents/MacOS/ulvo-desk", ""},
      {"/Applications/ULVO Desk.APP/Contents/MacOS/ulvo-desk", ""},
      {"/Contents/MacOS/ulvo-desk", ""},
  };
  for (const auto& [path, want] : cases) {
    auto got = bundleOfExe(path);
    if (want.empty()) {
      EXPECT_EQ(got ? "bundle " + *got : got.error().text(), "ULVO Desk no se está ejecutando como aplicación instalada")
          << path;
    } else {
      EXPECT_EQ(got ? *got : got.error().text(), want) << path;
    }
  }
}

TEST(Install, ParseCodesign) {
  struct Case {
    std::string report, id, team;
  };
  const Case cases[] = {
      {"Executable=/x\nIdentifier=com.tarsi.ulvodesk\nFormat=app bundle\nTeamIdentifier=TARSI12345\n",
       "com.tarsi.ulvodesk", "TARSI12345"},
      {"Identifier=  uno \t\nIdentifier=dos\nTeamIdentifier=A\nTeamIdentifier=B", "uno", "A"},
      {"Executable=/x\n", "", ""},
      {" Identifier=no\nTeamIdentifier=\n", "", ""},
  };
  for (const auto& c : cases) {
    const signingInfo got = parseCodesign(c.report);
    EXPECT_EQ(got.identifier, c.id) << c.report;
    EXPECT_EQ(got.team, c.team) << c.report;
  }
}

class InstallTest : public testsupport::HomeTest {
 protected:
  void SetUp() override {
    fake::reset();
    log = core::Logger::openFile(home.path() + "/ulvo-desk.log");
    h = std::make_unique<host>(*log, config{}, server.origin() + "/tecnico", server.origin());
    h->upd.tools = standIns(inst);
    h->upd.sleep = [](std::chrono::seconds) {};
  }

  std::string calls() { return readFile(inst.callsLog); }

  updatetest::Installation inst{home.path()};
  updatetest::UpdateServer server;
  std::unique_ptr<core::Logger> log;
  std::unique_ptr<host> h;
};

// Each check of the new bundle in its order, with the tools that ran up to it.
TEST_F(InstallTest, VerifyAppRefusals) {
  const std::string app = home.path() + "/nuevo/ULVO Desk.app";
  const std::string plist = app + "/Contents/Info.plist";
  const std::string verify = "codesign --verify --deep --strict " + app + "\n";
  const std::string report = "codesign -dv --verbose=4 " + app + "\n";
  const std::string version = "PlistBuddy -c Print :CFBundleVersion " + plist + "\n";
  const std::string assess = "spctl --assess --type execute " + app + "\n";
  struct Case {
    std::string name, tool, body, announced, wantErr, wantCalls;
    std::string teamID = "TARSI12345";
  };
  const std::string installed = build::version;
  const Case cases[] = {
      {"passes", "", "", "0.12.0", "", verify + report + version + assess},
      {"no team in this build", "", "", "0.12.0",
       "esta compilación de ULVO Desk no está firmada para actualizarse sola", "", ""},
      {"bad signature", "codesign", "echo '  sin firma válida ' >&2; exit 1\n", "0.12.0",
       "firma no válida: sin firma válida", verify},
      {"report unreadable", "codesign", "[ \"$1\" = -dv ] && { echo roto; exit 3; }\nexit 0\n", "0.12.0",
       "no se puede leer la firma: roto", verify + report},
      {"other identifier", "codesign", "[ \"$1\" = -dv ] && printf 'Identifier=com.otro\\nTeamIdentifier=TARSI12345\\n'\nexit 0\n",
       "0.12.0", "el identificador del paquete es \"com.otro\", no \"" + std::string(build::bundleID) + "\"",
       verify + report},
      {"other team", "codesign",
       "[ \"$1\" = -dv ] && printf 'Identifier=" + std::string(build::bundleID) + "\\nTeamIdentifier=OTRO999999\\n' >&2\nexit 0\n",
       "0.12.0", "firmado por el equipo \"OTRO999999\", no por el de Grupo Tarsi", verify + report},
      {"version unreadable", "PlistBuddy", "echo 'no existe' >&2; exit 1\n", "0.12.0",
       "no se puede leer la versión del paquete: exit status 1", verify + report + version},
      {"other version", "", "", "v0.12.0", "el paquete es la versión \"0.12.0\" y el servidor anuncia la \"v0.12.0\"",
       verify + report + version},
      {"not newer", "PlistBuddy", "echo " + installed + "\n", installed,
       "la versión \"" + installed + "\" no es posterior a la instalada (" + installed + ")", verify + report + version},
      {"not accepted", "spctl", "echo 'rejected' >&2; exit 3\n", "0.12.0",
       "macOS no acepta la aplicación (¿no está notarizada?): rejected", verify + report + version + assess},
  };
  testsupport::writeFile(plist, "0.12.0\n");
  for (const auto& c : cases) {
    updatetest::Installation tools(home.path() + "/caso");
    if (!c.tool.empty()) tools.writeTool(c.tool, c.body);
    installTools t = standIns(tools);
    t.bundleID = build::bundleID;
    t.teamID = c.teamID;
    core::Status err = verifyApp(app, c.announced, t);
    EXPECT_EQ(err ? err->text() : "", c.wantErr) << c.name;
    EXPECT_EQ(readFile(tools.callsLog), c.wantCalls) << c.name;
    std::filesystem::remove_all(home.path() + "/caso");
  }
}

// Every failure leaves the installed bundle as it was and no work folder behind.
TEST_F(InstallTest, Failures) {
  const std::string pkg = inst.package("0.12.0");
  const std::string oldExe = readFile(inst.exe);
  struct Case {
    std::string name;
    std::function<void(deskupdate::Release&)> setup;
    std::string wantErr;
  };
  const Case cases[] = {
      {"not a bundle",
       [&](auto&) {
         h->upd.tools.exe = home.path() + "/build/ulvo-desk";
         testsupport::writeFile(h->upd.tools.exe, "", 0755);
       },
       "ULVO Desk no se está ejecutando como aplicación instalada"},
      {"translocated",
       [&](auto&) {
         h->upd.tools.exe = home.path() + "/AppTranslocation/X/ULVO Desk.app/Contents/MacOS/ulvo-desk";
         testsupport::writeFile(h->upd.tools.exe, "", 0755);
       },
       "macOS ejecuta ULVO Desk desde una copia temporal de solo lectura. Muévelo a la carpeta Aplicaciones, ábrelo "
       "desde allí y vuelve a intentarlo"},
      {"package missing", [](auto& rel) { rel.URL = "/nada.zip"; }, "descarga: el servidor responde 404 Not Found"},
      {"package altered", [](auto& rel) { rel.SHA256 = updatetest::sha256Hex("otro"); },
       "descarga: la huella SHA-256 del paquete descargado no coincide"},
      {"entry outside the bundle",
       [&](auto& rel) {
         const std::string bad = updatetest::zipBytes(home.path() + "/s.zip", {{"ULVO Desk.app/", ""}, {"otra/x", "x"}});
         server.publish("0.12.0", bad);
         rel = releaseOf("0.12.0", bad);
       },
       "el paquete no es válido: entrada fuera del paquete: \"otra/x\""},
      {"extraction fails", [&](auto&) {
         inst.writeTool("unzip", "echo '  disco lleno ' >&2; exit 9\n");
         h->upd.tools.unzip = inst.toolDir + "/unzip";
       },
       "no se puede descomprimir: disco lleno"},
      {"verification fails", [&](auto&) { inst.writeTool("spctl", "echo rechazada; exit 3\n"); },
       "la versión descargada no pasa la verificación: macOS no acepta la aplicación (¿no está notarizada?): rechazada"},
      {"script cannot start", [&](auto&) { h->upd.tools.sh = home.path() + "/no-hay-sh"; },
       "no se puede iniciar el cambio: fork/exec " + home.path() + "/no-hay-sh: No such file or directory"},
  };
  for (const auto& c : cases) {
    fake::clearCalls();
    h->upd.tools = standIns(inst);
    inst = updatetest::Installation(home.path());
    server.publish("0.12.0", pkg);
    deskupdate::Release rel = releaseOf("0.12.0", pkg);
    c.setup(rel);
    core::Status err = h->install(rel);
    EXPECT_EQ(err ? err->text() : "", c.wantErr) << c.name;
    EXPECT_EQ(workFolders(inst.parent), 0u) << c.name;
    EXPECT_EQ(readFile(inst.exe), oldExe) << c.name;
    EXPECT_FALSE(fake::quitRequested()) << c.name;
  }
  // The last case got as far as telling the viewer pages to end, after the verification was logged.
  EXPECT_NE(readFile(home.path() + "/ulvo-desk.log")
                .find("level=INFO msg=\"actualización verificada\" version=0.12.0 destino=\"" + inst.bundle + "\""),
            std::string::npos);
}

// Little-endian fields of a ZIP archive, for archives that lie.
uint32_t fieldAt(const std::string& z, size_t at, int bytes) {
  uint32_t v = 0;
  for (int k = bytes - 1; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(z.at(at + k));
  return v;
}
void setField(std::string& z, size_t at, int bytes, uint32_t v) {
  for (int k = 0; k < bytes; ++k, v >>= 8) z.at(at + k) = static_cast<char>(v & 0xFF);
}
// The offset of the record with this signature ("PK\1\2" directory, "PK\3\4" local) whose name
// is `name`; names sit at 46 and 30 bytes, their lengths at 28 and 26.
size_t recordOf(const std::string& z, std::string_view sig, const std::string& name) {
  const bool central = sig[2] == 1;
  for (size_t at = z.find(sig); at != std::string::npos; at = z.find(sig, at + 4))
    if (z.compare(at + (central ? 46 : 30), fieldAt(z, at + (central ? 28 : 26), 2), name) == 0) return at;
  ADD_FAILURE() << "no record for " << name;
  return 0;
}

// Faults from outside the host: a server that hangs up in the middle of the package, one too slow
// for the time-out, and archives whose directory lies about their entries. Each ends with the
// text of its step, the installed bundle as it was, no work folder and nothing outside it.
TEST_F(InstallTest, FaultsFromOutside) {
  const std::string pkg = inst.package("0.12.0");
  const std::string oldExe = readFile(inst.exe);
  const std::string plist = "ULVO Desk.app/Contents/Info.plist";
  const std::string_view centralSig("PK\1\2", 4), localSig("PK\3\4", 4), endSig("PK\5\6", 4);
  // Two folders up from the extraction folder is the folder of the installed bundle.
  std::string outside = "../../fuera";
  outside += std::string(plist.size() - outside.size(), 'x');
  const std::string headers = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pkg.size()) + "\r\n\r\n";
  struct Case {
    std::string name;
    std::function<std::string()> package;  // the bytes published; the server may not send them
    std::string wantPrefix, wantInside;
  };
  const Case cases[] = {
      {"hangs up half-way",
       [&] {
         server.servePackage([&](testsupport::HttpConn& c) { c.send(headers + pkg.substr(0, pkg.size() / 2)); });
         return pkg;
       },
       "descarga: GET ", ""},
      {"too slow for the time-out",
       [&] {
         h->upd.tools.downloadTimeout = std::chrono::seconds(1);
         server.servePackage([&](testsupport::HttpConn& c) {
           c.send(headers + pkg.substr(0, 10));
           std::this_thread::sleep_for(std::chrono::milliseconds(1500));
         });
         return pkg;
       },
       "descarga: ", "timed out"},
      {"directory counts an entry more",
       [&] {
         std::string z = pkg;
         const size_t end = z.rfind(endSig);
         setField(z, end + 8, 2, fieldAt(z, end + 8, 2) + 1);
         setField(z, end + 10, 2, fieldAt(z, end + 10, 2) + 1);
         return z;
       },
       "el paquete no es válido: zip: ", ""},
      // The extraction goes by the directory's names and refuses an entry whose own record
      // names another file.
      {"local name leaves the package",
       [&] {
         std::string z = pkg;
         z.replace(recordOf(z, localSig, plist) + 30, plist.size(), outside);
         return z;
       },
       "no se puede descomprimir: ", "mismatching \"local\" filename"},
      {"directory points into another entry",
       [&] {
         std::string z = pkg;
         setField(z, recordOf(z, centralSig, plist) + 42, 4, 7);
         return z;
       },
       "no se puede descomprimir: ", "bad zipfile offset"},
  };
  for (const auto& c : cases) {
    fake::clearCalls();
    inst = updatetest::Installation(home.path());
    h->upd.tools = standIns(inst);
    h->upd.tools.sh = home.path() + "/no-hay-sh";  // an installation that gets through stops here
    server.servePackage(nullptr);
    const std::string bytes = c.package();
    server.publish("0.12.0", bytes);
    core::Status err = h->install(releaseOf("0.12.0", bytes));
    const std::string text = err ? err->text() : "success";
    EXPECT_TRUE(text.starts_with(c.wantPrefix)) << c.name << ": " << text;
    EXPECT_NE(text.find(c.wantInside), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(workFolders(inst.parent), 0u) << c.name;
    EXPECT_EQ(readFile(inst.exe), oldExe) << c.name;
    EXPECT_FALSE(fake::quitRequested()) << c.name;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.path()))
      EXPECT_FALSE(e.path().filename().string().starts_with("fuera")) << c.name << ": " << e.path();
  }
}

TEST_F(InstallTest, ViewerPagesAreToldBeforeTheSwap) {
  // Nothing but the shell fails here, so the pages are told and then the script cannot start.
  const std::string pkg = inst.package("0.12.0");
  server.publish("0.12.0", pkg);
  h->ids.store(std::make_shared<const std::vector<int32_t>>(std::vector<int32_t>{4, 9}));
  h->upd.tools.sh = home.path() + "/no-hay-sh";
  ASSERT_TRUE(h->install(releaseOf("0.12.0", pkg)));
  EXPECT_EQ(fake::callsOf("deskEval"),
            (std::vector<fake::Call>{{"deskEval", {"4", endScript}}, {"deskEval", {"9", endScript}}}));
}

TEST_F(InstallTest, NoTeamRefusesAfterExtractionBeforeAnyTool) {
  const std::string pkg = inst.package("0.12.0");
  server.publish("0.12.0", pkg);
  h->upd.tools.teamID = "";
  core::Status err = h->install(releaseOf("0.12.0", pkg));
  EXPECT_EQ(err ? err->text() : "",
            "la versión descargada no pasa la verificación: esta compilación de ULVO Desk no está firmada para "
            "actualizarse sola");
  EXPECT_FALSE(exists(inst.callsLog)) << calls();
  EXPECT_EQ(workFolders(inst.parent), 0u);
}

TEST_F(InstallTest, ReadOnlyParent) {
  chmod(inst.parent.c_str(), 0555);
  if (access(inst.parent.c_str(), W_OK) == 0) GTEST_SKIP() << "running as a user who may write anywhere";
  core::Status err = h->install(releaseOf("0.12.0", "x"));
  EXPECT_EQ(err ? err->text() : "", "no tienes permiso para modificar la carpeta " + inst.parent +
                                        ". Mueve ULVO Desk a una carpeta tuya o a Aplicaciones");
}

TEST_F(InstallTest, CleanupLeftovers) {
  testsupport::writeFile(inst.parent + "/.ulvo-desk-update-123/nuevo/ULVO Desk.app/x", "x");
  testsupport::writeFile(inst.parent + "/.ulvo-desk-update-9", "x");
  testsupport::writeFile(inst.bundle + ".update-old/Contents/x", "x");
  testsupport::writeFile(inst.parent + "/Otra.app/x", "x");
  h->cleanupLeftovers();
  EXPECT_EQ(workFolders(inst.parent), 0u);
  EXPECT_FALSE(exists(inst.bundle + ".update-old"));
  EXPECT_TRUE(exists(inst.parent + "/Otra.app/x"));
  EXPECT_TRUE(exists(inst.exe));
}

// A process id that belonged to a process that has ended and been reaped.
pid_t endedProcess() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

core::RunOutput runSwap(pid_t pid, const std::string& newBundle, const updatetest::Installation& inst,
                        const std::string& work) {
  return core::run({"/bin/sh", "-c", swapScript, "sh", std::to_string(pid), newBundle, inst.bundle, work,
                    "Contents/MacOS/" + inst.exeName});
}

TEST_F(InstallTest, SwapRestoresWhenTheNewBundleCannotMove) {
  const std::string work = inst.parent + "/.ulvo-desk-update-7";
  testsupport::writeFile(work + "/ULVO-Desk.zip", "x");
  const std::string oldExe = readFile(inst.exe);
  core::RunOutput out = runSwap(endedProcess(), work + "/nuevo/ULVO Desk.app", inst, work);
  EXPECT_FALSE(out.error) << out.output;
  ASSERT_TRUE(eventually([&] { return exists(inst.parent + "/relaunched"); })) << "the old version was not relaunched";
  EXPECT_EQ(readFile(inst.parent + "/relaunched"), "vieja\n");
  EXPECT_EQ(readFile(inst.exe), oldExe);
  EXPECT_FALSE(exists(inst.bundle + ".update-old"));
  EXPECT_FALSE(exists(work));
}

// The host never ends: after about 30 s the script gives up, changing and relaunching nothing.
TEST_F(InstallTest, SwapGivesUpOnAHostThatStaysAlive) {
  const std::string work = inst.parent + "/.ulvo-desk-update-8";
  testsupport::writeFile(work + "/nuevo/ULVO Desk.app/Contents/Info.plist", "0.12.0\n");
  auto alive = core::startDetached({"/bin/sleep", "120"});
  ASSERT_TRUE(alive);
  const auto start = std::chrono::steady_clock::now();
  core::RunOutput out = runSwap(*alive, work + "/nuevo/ULVO Desk.app", inst, work);
  const auto waited = std::chrono::steady_clock::now() - start;
  kill(*alive, SIGKILL);
  core::reap(*alive);
  EXPECT_EQ(out.error ? out.error->text() : "", "exit status 1");
  EXPECT_GE(waited, std::chrono::seconds(29));
  EXPECT_EQ(readFile(inst.bundle + "/Contents/Info.plist"), "0.11.6\n");
  EXPECT_TRUE(exists(work + "/nuevo/ULVO Desk.app"));
  EXPECT_FALSE(exists(inst.parent + "/relaunched"));
}

// The child half of WholeUpdate: a host in a bundle that answers "Sí", installs and really quits.
TEST(InstallChild, Run) {
  const char* origin = getenv("ULVO_TEST_CHILD_ORIGIN");
  const char* toolDir = getenv("ULVO_TEST_CHILD_TOOLS");
  if (!origin || !toolDir) GTEST_SKIP() << "runs only as the child of WholeUpdate";
  fake::reset();
  fake::onAsk([](const std::string&, const std::string&) { return 1; });
  core::Logger* log = core::Logger::openFile(std::string(toolDir) + "/child.log").release();
  auto* h = new host(*log, config{}, std::string(origin) + "/tecnico", origin);
  h->upd.tools.codesign = std::string(toolDir) + "/codesign";
  h->upd.tools.plistBuddy = std::string(toolDir) + "/PlistBuddy";
  h->upd.tools.spctl = std::string(toolDir) + "/spctl";
  h->upd.tools.teamID = "TARSI12345";
  h->ids.store(std::make_shared<const std::vector<int32_t>>(std::vector<int32_t>{3}));
  h->checkUpdate(true);
  fake::drain();
  for (const auto& c : fake::calls()) std::cout << "CALL " << c.op << (c.args.empty() ? "" : " " + c.args.back()) << "\n";
  std::cout.flush();
  // As the shell does: the process ends when the host has asked to quit.
  std::_Exit(fake::quitRequested() ? 0 : 3);
}

TEST_F(InstallTest, WholeUpdateInAChildProcess) {
  // The test binary itself, copied into the fake bundle, is the host that updates itself.
  updatetest::Installation app(home.path() + "/raiz", "test_host");
  std::filesystem::copy_file("/proc/self/exe", app.exe, std::filesystem::copy_options::overwrite_existing);
  server.publish("0.12.0", app.package("0.12.0"));
  setenv("ULVO_TEST_CHILD_ORIGIN", server.origin().c_str(), 1);
  setenv("ULVO_TEST_CHILD_TOOLS", app.toolDir.c_str(), 1);
  core::RunOutput out = core::run({app.exe, "--gtest_filter=InstallChild.Run"});
  unsetenv("ULVO_TEST_CHILD_ORIGIN");
  unsetenv("ULVO_TEST_CHILD_TOOLS");
  EXPECT_FALSE(out.error) << out.output;
  EXPECT_NE(out.output.find("CALL deskEval " + endScript), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("CALL deskQuit"), std::string::npos) << out.output;

  ASSERT_TRUE(eventually([&] { return exists(app.parent + "/relaunched"); })) << "not relaunched\n" << out.output;
  EXPECT_EQ(readFile(app.parent + "/relaunched"), "nueva\n");
  EXPECT_EQ(readFile(app.bundle + "/Contents/Info.plist"), "0.12.0\n");
  EXPECT_FALSE(exists(app.bundle + ".update-old"));
  EXPECT_EQ(workFolders(app.parent), 0u);
  EXPECT_NE(readFile(app.toolDir + "/child.log").find("msg=\"actualización verificada\" version=0.12.0"),
            std::string::npos);
}

}  // namespace
