// The installation with real sealed bundles and packages, a team key made for the run and an
// installed bundle in a temporary folder; one whole update in a child process, with the real swap
// program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "build_settings.h"
#include "core/base64.h"
#include "core/process.h"
#include "deskupdate/bundle.h"
#include "deskupdate/release.h"
#include "deskupdate/seal.h"
#include "host/host.h"
#include "host/update/install.h"
#include "shell/fake/fake_shell.h"
#include "support/disks.h"
#include "update_support.h"

namespace {

using testsupport::exists;
using testsupport::readFile;
using updatetest::eventually;

const std::string endScript = "window.ulvoDeskEnd && ulvoDeskEnd()";

using updatetest::teamKey;
using updatetest::teamTools;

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
      EXPECT_EQ(got ? "bundle " + *got : got.error().text(),
                "ULVO Desk no se está ejecutando como aplicación instalada")
          << path;
    } else {
      EXPECT_EQ(got ? *got : got.error().text(), want) << path;
    }
  }
}

using InstallTest = updatetest::InstallTest;

// Flips one byte of the file in place.
void changeByte(const std::string& path, size_t at) {
  std::string bytes = readFile(path);
  bytes.at(at) ^= 0x20;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Each check of a real sealed bundle, in its order: the bundle with one change each, and the text
// of the step that refuses it.
TEST_F(InstallTest, VerifyAppRefusals) {
  const std::string base = home.path() + "/base/ULVO Desk.app";
  updatetest::makeBundle(base, "0.12.0", "ulvo-desk", "nueva", teamKey());
  const auto other = deskupdate::SigningKey::Generate();
  ASSERT_TRUE(other);
  const std::string installed = build::version;
  const std::string exe = "Contents/MacOS/ulvo-desk";
  // Seals the bundle again as the test team, with the identifier and team lines given.
  const auto reseal = [&](const std::string& app, const std::string& id, const std::string& team) {
    auto entries = deskupdate::ScanBundle(app);
    ASSERT_TRUE(entries) << entries.error().text();
    ASSERT_FALSE(deskupdate::WriteSeal(app, {id, team, *entries}, teamKey()));
  };
  const std::string ourTeam = teamTools("").teamID;
  struct Case {
    std::string name;
    std::function<void(const std::string& app, InstallTools& t)> change;
    std::string announced, wantErr;
  };
  const Case cases[] = {
      {"passes", [](auto&, auto&) {}, "0.12.0", ""},
      {"no team in this build", [](auto&, auto& t) { t.teamID = ""; }, "0.12.0",
       "esta compilación de ULVO Desk no está firmada para actualizarse sola"},
      {"a byte changed", [](auto& app, auto&) { changeByte(app + "/Contents/Resources/leeme.txt", 2); }, "0.12.0",
       "firma no válida: el contenido de \"Contents/Resources/leeme.txt\" ha cambiado"},
      {"a file added", [](auto& app, auto&) { testsupport::writeFile(app + "/Contents/MacOS/extra.so", "x"); },
       "0.12.0", "firma no válida: \"Contents/MacOS/extra.so\" no está en el sello"},
      {"a file removed", [](auto& app, auto&) { std::filesystem::remove(app + "/Contents/Resources/leeme.txt"); },
       "0.12.0", "firma no válida: falta \"Contents/Resources/leeme.txt\""},
      {"made executable", [](auto& app, auto&) { chmod((app + "/Contents/Info.plist").c_str(), 0755); }, "0.12.0",
       "firma no válida: \"Contents/Info.plist\" ha cambiado de permiso de ejecución"},
      {"writable by the group", [](auto& app, auto&) { chmod((app + "/Contents/Resources/leeme.txt").c_str(), 0664); },
       "0.12.0", "firma no válida: \"Contents/Resources/leeme.txt\" tiene los permisos 0664, no 0644"},
      {"an executable open to all", [&](auto& app, auto&) { chmod((app + "/" + exe).c_str(), 04777); }, "0.12.0",
       "firma no válida: \"" + exe + "\" tiene los permisos 04777, no 0755"},
      {"a folder open to all", [](auto& app, auto&) { chmod((app + "/Contents/Resources").c_str(), 0777); }, "0.12.0",
       "firma no válida: \"Contents/Resources\" tiene los permisos 0777, no 0755"},
      {"a link retargeted outside",
       [](auto& app, auto&) {
         std::filesystem::remove(app + "/Contents/Resources/actual");
         std::filesystem::create_symlink("../../../fuera", app + "/Contents/Resources/actual");
       },
       "0.12.0", "firma no válida: el enlace \"Contents/Resources/actual\" no lleva a nada dentro del paquete"},
      {"sealed by another key",
       [&](auto& app, auto&) { ASSERT_FALSE(deskupdate::SealBundle(app, build::bundleID, *other)); }, "0.12.0",
       "firma no válida: el sello no está firmado con la clave de publicación"},
      {"no seal", [](auto& app, auto&) { std::filesystem::remove(app + "/" + deskupdate::sealTextFile); }, "0.12.0",
       "firma no válida: open Contents/_CodeSignature/CodeResources: No such file or directory"},
      {"no identifier line", [&](auto& app, auto&) { reseal(app, "", ourTeam); }, "0.12.0",
       "no se puede leer la firma: el sello no nombra el identificador del paquete"},
      {"no team line", [&](auto& app, auto&) { reseal(app, build::bundleID, ""); }, "0.12.0",
       "no se puede leer la firma: el sello no nombra el equipo"},
      {"another identifier", [&](auto& app, auto&) { reseal(app, "com.otro", ourTeam); }, "0.12.0",
       "el identificador del paquete es \"com.otro\", no \"" + std::string(build::bundleID) + "\""},
      {"another team line", [&](auto& app, auto&) { reseal(app, build::bundleID, "OTRO234567"); }, "0.12.0",
       "firmado por el equipo \"OTRO234567\", no por el de Grupo Tarsi"},
      {"no property list",
       [&](auto& app, auto&) {
         testsupport::writeFile(app + "/Contents/Info.plist", "0.12.0\n");
         reseal(app, build::bundleID, ourTeam);
       },
       "0.12.0", "no se puede leer la versión del paquete: Contents/Info.plist no es una lista de propiedades"},
      {"another version", [](auto&, auto&) {}, "v0.12.0",
       "el paquete es la versión \"0.12.0\" y el servidor anuncia la \"v0.12.0\""},
      {"the installed version",
       [&](auto& app, auto&) {
         std::filesystem::remove_all(app);
         updatetest::makeBundle(app, installed, "ulvo-desk", "nueva", teamKey());
       },
       installed, "la versión \"" + installed + "\" no es posterior a la instalada (" + installed + ")"},
      {"not a program",
       [&](auto& app, auto&) {
         testsupport::writeFile(app + "/" + exe, "#!/bin/sh\nexit 0\n", 0755);
         reseal(app, build::bundleID, ourTeam);
       },
       "0.12.0", "este sistema no puede ejecutar la aplicación: \"" + exe + "\" no es un programa ELF"},
      {"for another machine",
       [&](auto& app, auto&) {
         changeByte(app + "/" + exe, 18);  // e_machine
         reseal(app, build::bundleID, ourTeam);
       },
       "0.12.0", "este sistema no puede ejecutar la aplicación: \"" + exe + "\" es un programa para otra arquitectura"},
  };
  for (const auto& c : cases) {
    const std::string app = home.path() + "/caso/ULVO Desk.app";
    std::filesystem::remove_all(home.path() + "/caso");
    std::filesystem::create_directories(app);
    std::filesystem::copy(base, app,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    InstallTools t = teamTools("");
    c.change(app, t);
    core::Status err = verifyApp(app, c.announced, exe, t);
    EXPECT_EQ(err ? err->text() : "", c.wantErr) << c.name;
  }
}

// A program whose shared library does not resolve is refused with the loader's own words.
TEST_F(InstallTest, VerifyAppRefusesAProgramWhoseLibrariesDoNotResolve) {
  const std::string app = home.path() + "/nuevo/ULVO Desk.app";
  updatetest::makeBundle(app, "0.12.0", "ulvo-desk", "nueva", teamKey());
  std::filesystem::copy_file(testsupport::binaryPath("ulvo_test_needs_gone"), app + "/Contents/MacOS/ulvo-desk",
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_FALSE(deskupdate::SealBundle(app, build::bundleID, teamKey()));
  core::Status err = verifyApp(app, "0.12.0", "Contents/MacOS/ulvo-desk", teamTools(""));
  const std::string text = err ? err->text() : "";
  EXPECT_TRUE(text.starts_with("este sistema no puede ejecutar la aplicación: ")) << text;
  EXPECT_NE(text.find("libulvo_test_gone.so"), std::string::npos) << text;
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
      {"package missing", [](auto& rel) { rel.URL = "/nada.zip"; }, "descarga: el servidor responde 404 Not Found"},
      {"package altered", [](auto& rel) { rel.SHA256 = updatetest::sha256Hex("otro"); },
       "descarga: la huella SHA-256 del paquete descargado no coincide"},
      {"entry outside the bundle",
       [&](auto& rel) {
         const std::string bad =
             updatetest::zipBytes(home.path() + "/s.zip", {{"ULVO Desk.app/", ""}, {"otra/x", "x"}});
         server.publish("0.12.0", bad);
         rel = releaseOf("0.12.0", bad);
       },
       "el paquete no es válido: entrada fuera del paquete: \"otra/x\""},
      {"more entries than allowed",
       [&](auto& rel) {
         const std::string three = updatetest::zipBytes(
             home.path() + "/s.zip", {{"ULVO Desk.app/", ""}, {"ULVO Desk.app/a", "a"}, {"ULVO Desk.app/b", "b"}});
         server.publish("0.12.0", three);
         rel = releaseOf("0.12.0", three);
         h->upd.tools.unpack.maxEntries = 2;
       },
       "no se puede descomprimir: el paquete tiene 3 entradas, más de las 2 que se permiten"},
      {"verification fails",
       [&](auto& rel) {
         const std::string foreign = inst.package("0.12.0", *deskupdate::SigningKey::Generate());
         server.publish("0.12.0", foreign);
         rel = releaseOf("0.12.0", foreign);
       },
       "la versión descargada no pasa la verificación: firma no válida: el sello no está firmado con la clave de "
       "publicación"},
      {"swap cannot start", [&](auto&) { h->upd.tools.swap = home.path() + "/no-hay-cambio"; },
       "no se puede iniciar el cambio: fork/exec " + home.path() + "/no-hay-cambio: No such file or directory"},
  };
  for (const auto& c : cases) {
    fake::clearCalls();
    inst = updatetest::Installation(home.path());
    h->upd.tools = teamTools(inst.exe);
    server.publish("0.12.0", pkg);
    deskupdate::Release rel = releaseOf("0.12.0", pkg);
    c.setup(rel);
    core::Status err = h->upd.install(rel);
    EXPECT_EQ(err ? err->text() : "", c.wantErr) << c.name;
    EXPECT_EQ(workFolders(inst.parent), 0u) << c.name;
    EXPECT_EQ(readFile(inst.exe), oldExe) << c.name;
    EXPECT_FALSE(fake::quitRequested()) << c.name;
    // A window that was shown is closed again when the installation fails.
    const auto progress = fake::callsOf("deskProgress");
    if (!progress.empty()) {
      EXPECT_EQ(progress.back(), (fake::Call{"deskProgress", {"", "0"}})) << c.name;
    }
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
  const std::string plist = "ULVO Desk.app/Contents/Resources/leeme.txt";
  const std::string_view centralSig("PK\1\2", 4), localSig("PK\3\4", 4), endSig("PK\5\6", 4);
  // Two folders up from the extraction folder is the folder of the installed bundle.
  std::string outside = "../../fuera";
  outside += std::string(plist.size() - outside.size(), 'x');
  const std::string headers = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pkg.size()) + "\r\n\r\n";
  struct Case {
    std::string name;
    std::function<std::string()> package;  // the bytes published; the server may not send them
    std::string wantPrefix, wantInside;    // wantInside: a regular expression of the library's words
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
       "no se puede descomprimir: zip: ", "inconsistent"},
      {"directory points into another entry",
       [&] {
         std::string z = pkg;
         setField(z, recordOf(z, centralSig, plist) + 42, 4, 7);
         return z;
       },
       // As libzip 1.7 (Debian 12) and 1.11 (Debian 13) word it.
       "no se puede descomprimir: zip: ", "Not a zip archive|Possibly truncated or corrupted zip archive"},
  };
  for (const auto& c : cases) {
    fake::clearCalls();
    inst = updatetest::Installation(home.path());
    h->upd.tools = teamTools(inst.exe);
    h->upd.tools.swap = home.path() + "/no-hay-cambio";  // an installation that gets through stops here
    server.servePackage(nullptr);
    const std::string bytes = c.package();
    server.publish("0.12.0", bytes);
    core::Status err = h->upd.install(releaseOf("0.12.0", bytes));
    const std::string text = err ? err->text() : "success";
    EXPECT_TRUE(text.starts_with(c.wantPrefix)) << c.name << ": " << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(c.wantInside))) << c.name << ": " << text;
    EXPECT_EQ(workFolders(inst.parent), 0u) << c.name;
    EXPECT_EQ(readFile(inst.exe), oldExe) << c.name;
    EXPECT_FALSE(fake::quitRequested()) << c.name;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.path()))
      EXPECT_FALSE(e.path().filename().string().starts_with("fuera")) << c.name << ": " << e.path();
  }
}

// The modes of the installed tree are the installer's: the genuine package with every stored mode
// 0777 (and the set-user-ID bit on the executable) installs with 0755 for folders and the sealed
// executables and 0644 for every other file.
TEST_F(InstallTest, ModesComeFromTheSealNeverFromThePackage) {
  const std::string folder = inst.scratch + "/sellado";
  updatetest::makeBundle(folder, "0.12.0", inst.exeName, "nueva", teamKey());
  auto entries = updatetest::zipEntriesOf(folder, "ULVO Desk.app/");
  for (auto& e : entries)
    if (!e.link) e.mode = e.name.ends_with("/MacOS/" + inst.exeName) ? 04777 : 0777;
  const std::string pkg = updatetest::zipBytes(inst.scratch + "/z.zip", entries);
  server.publish("0.12.0", pkg);
  h->upd.tools.swap = "/bin/true";  // the swap starts and ends at once: the new bundle stays in the work folder
  core::Status err = h->upd.install(releaseOf("0.12.0", pkg));
  ASSERT_FALSE(err) << err->text();
  std::string work;
  for (const std::string& name : testsupport::entries(inst.parent))
    if (name.starts_with(".ulvo-desk-update-")) work = inst.parent + "/" + name;
  const std::string fresh = work + "/nuevo/ULVO Desk.app";
  std::map<std::string, int> modes, want;
  for (const auto& e : std::filesystem::recursive_directory_iterator(fresh)) {
    if (e.is_symlink()) continue;
    const std::string rel = e.path().lexically_relative(fresh).string();
    modes[rel] = testsupport::modeOf(e.path().string());
    want[rel] = e.is_directory() || rel.starts_with("Contents/MacOS/") ? 0755 : 0644;
  }
  EXPECT_EQ(modes, want);
  EXPECT_EQ(modes.count("Contents/MacOS/ulvo-desk-swap"), 1u);
}

// Packages that would fill the disk. What the entries declare is added up and refused before
// anything is written; no entry is written past what it declares, whatever its data holds; and the
// disk keeps its room. The installation lies on a small file system of its own, so that anything
// written past the bound would end with the disk full instead.
TEST_F(InstallTest, PackagesThatWouldFillTheDisk) {
  // Room for the installed bundle and the release made beside it, sanitizer builds of the swap
  // program (near 7 MB) included.
  testsupport::FullDisk disk(home.path() + "/disco", 32u << 20);
  const std::string zeros(16u << 20, '\0');
  const std::string bomb = "ULVO Desk.app/bomba";
  const auto bombOf = [&](int n) {
    std::vector<updatetest::ZipEntry> entries{{"ULVO Desk.app/", ""}};
    for (int i = 0; i < n; ++i) entries.push_back({bomb + std::to_string(i), zeros});
    return updatetest::zipBytes(home.path() + "/bomba.zip", entries);
  };
  // The entry's size in its own record and in the directory, both understated alike.
  const auto understate = [&](std::string z, const std::string& name, uint32_t size) {
    setField(z, recordOf(z, std::string_view("PK\3\4", 4), name) + 22, 4, size);
    setField(z, recordOf(z, std::string_view("PK\1\2", 4), name) + 24, 4, size);
    return z;
  };
  struct Case {
    std::string name;
    std::function<std::string(const updatetest::Installation&)> package;
    int64_t keepFree;
    std::string want;
  };
  const Case cases[] = {
      {"honest sizes", [&](auto&) { return bombOf(4); }, 0,
       "no se puede descomprimir: el paquete descomprimido ocuparía 67129344 bytes, más de los 4194304 que se "
       "permiten"},
      {"understated sizes", [&](auto&) { return understate(bombOf(1), bomb + "0", 1000); }, 0,
       "no se puede descomprimir: el tamaño de \"" + bomb + "0\" no es el que declara el paquete (1000 bytes)"},
      {"room the disk keeps", [&](auto& in) { return in.package("0.12.0"); }, int64_t{64} << 20,
       "no se puede descomprimir: no hay sitio en el disco para el paquete descomprimido: ocuparía "},
  };
  for (const auto& c : cases) {
    updatetest::Installation in(home.path() + "/disco");
    h->upd.tools = teamTools(in.exe);
    h->upd.tools.unpack.maxBytes = c.keepFree ? int64_t{1} << 30 : int64_t{4} << 20;
    h->upd.tools.unpack.keepFree = c.keepFree;
    const std::string pkg = c.package(in);
    server.publish("0.12.0", pkg);
    core::Status err = h->upd.install(releaseOf("0.12.0", pkg));
    const std::string text = err ? err->text() : "success";
    EXPECT_TRUE(text.starts_with(c.want)) << c.name << ": " << text;
    EXPECT_EQ(workFolders(in.parent), 0u) << c.name;
    EXPECT_EQ(deskupdate::BundleVersion(in.bundle).value_or("?"), "0.11.6") << c.name;
  }
}

// 1300 entries whose names pass the name check but hold 3000-character elements: the extraction
// stops at the first, and the error, its log line and the dialog stay short.
TEST_F(InstallTest, ManyNoisyEntriesGiveAShortError) {
  std::vector<updatetest::ZipEntry> entries{{"ULVO Desk.app/", ""}};
  for (int i = 0; i < 1300; ++i)
    entries.push_back({"ULVO Desk.app/" + std::string(3000, 'a' + i % 26) + "/" + std::to_string(i), "x"});
  const std::string pkg = updatetest::zipBytes(inst.scratch + "/ruido.zip", entries);
  server.publish("0.12.0", pkg);
  fake::onAsk([](const std::string&, const std::string&) { return 1; });
  h->upd.checkUpdate(CheckKind::manual);
  const auto shown = fake::callsOf("deskMessage");
  ASSERT_EQ(shown.size(), 1u);
  const std::string& text = shown[0].args.at(1);
  EXPECT_TRUE(
      text.starts_with("No se ha podido actualizar ULVO Desk:\n\nno se puede descomprimir: open ULVO "
                       "Desk.app/aaaa"))
      << text.substr(0, 200);
  EXPECT_NE(text.find("…: File name too long"), std::string::npos) << text;
  EXPECT_LT(text.size(), 1024u);
  std::string line;
  for (std::istringstream log(readFile(home.path() + "/ulvo-desk.log")); std::getline(log, line);)
    if (line.find("msg=actualización err=") != std::string::npos) break;
  EXPECT_NE(line.find("msg=actualización err="), std::string::npos);
  EXPECT_LT(line.size(), 1024u) << line;
  EXPECT_EQ(workFolders(inst.parent), 0u);
}

TEST_F(InstallTest, ViewerPagesAreToldBeforeTheSwap) {
  // Nothing but the shell fails here, so the pages are told and then the script cannot start.
  const std::string pkg = inst.package("0.12.0");
  server.publish("0.12.0", pkg);
  h->ids.store(std::make_shared<const std::vector<int32_t>>(std::vector<int32_t>{4, 9}));
  h->upd.tools.swap = home.path() + "/no-hay-cambio";
  ASSERT_TRUE(h->upd.install(releaseOf("0.12.0", pkg)));
  EXPECT_EQ(fake::callsOf("deskEval"),
            (std::vector<fake::Call>{{"deskEval", {"4", endScript}}, {"deskEval", {"9", endScript}}}));
}

TEST_F(InstallTest, NoTeamRefusesAfterExtraction) {
  const std::string pkg = inst.package("0.12.0");
  server.publish("0.12.0", pkg);
  h->upd.tools.teamID = "";
  core::Status err = h->upd.install(releaseOf("0.12.0", pkg));
  EXPECT_EQ(err ? err->text() : "",
            "la versión descargada no pasa la verificación: esta compilación de ULVO Desk no está firmada para "
            "actualizarse sola");
  EXPECT_EQ(workFolders(inst.parent), 0u);
}

// The progress window while the package downloads: opened at once, moved as bytes arrive, and
// closed before the application quits.
TEST_F(InstallTest, ProgressWindowUntilTheQuit) {
  const std::string pkg = inst.package("0.12.0");
  server.publish("0.12.0", pkg);
  h->upd.tools.swap = "/bin/true";  // the swap starts and ends at once
  ASSERT_FALSE(h->upd.install(releaseOf("0.12.0", pkg)));
  std::vector<fake::Call> seen;
  for (const auto& c : fake::calls())
    if (c.op == "deskProgress" || c.op == "deskQuit") seen.push_back(c);
  const std::string text = "Descargando ULVO Desk 0.12.0…";
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), (fake::Call{"deskProgress", {text, "0"}}));
  for (size_t i = 1; i + 2 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].args.at(0), text);
    EXPECT_GT(std::stoi(seen[i].args.at(1)), std::stoi(seen[i - 1].args.at(1))) << "the bar only moves forward";
  }
  EXPECT_EQ(seen[seen.size() - 3], (fake::Call{"deskProgress", {text, "1000"}}));
  EXPECT_EQ(seen[seen.size() - 2], (fake::Call{"deskProgress", {"", "0"}}));
  EXPECT_EQ(seen.back().op, "deskQuit");
}

// A parent folder the user may not write to. Root may write anywhere, so there the installation
// runs as another user, in a child process.
TEST_F(InstallTest, ReadOnlyParent) {
  chmod(inst.parent.c_str(), 0555);
  chmod(home.path().c_str(), 0755);  // the other user must reach the bundle
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    core::Status err = h->upd.install(releaseOf("0.12.0", "x"));
    const std::string text = err ? err->text() : "";
    _exit(write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4);
  }
  close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(text, "no tienes permiso para modificar la carpeta " + inst.parent +
                      ". Mueve ULVO Desk a una carpeta tuya o a Aplicaciones");
  EXPECT_EQ(workFolders(inst.parent), 0u);
}

// Once up, the host removes what installations left beside its bundle, and nothing else; with no
// bundle of its own in place it removes nothing, since a leftover may then be the only copy.
TEST_F(InstallTest, CleanupLeftovers) {
  const auto leave = [&] {
    testsupport::writeFile(inst.parent + "/.ulvo-desk-update-123/nuevo/ULVO Desk.app/x", "x");
    testsupport::writeFile(inst.parent + "/.ulvo-desk-update-9", "x");
    testsupport::writeFile(inst.bundle + ".update-old/Contents/x", "x");
    testsupport::writeFile(inst.parent + "/Otra.app/x", "x");
  };
  leave();
  h->upd.cleanupLeftovers();
  EXPECT_EQ(testsupport::entries(inst.parent), (std::vector<std::string>{"Otra.app", "ULVO Desk.app"}));
  EXPECT_TRUE(exists(inst.exe));

  std::filesystem::remove_all(inst.bundle);
  leave();
  h->upd.cleanupLeftovers();
  EXPECT_EQ(testsupport::entries(inst.parent), (std::vector<std::string>{".ulvo-desk-update-123", ".ulvo-desk-update-9",
                                                                         "Otra.app", "ULVO Desk.app.update-old"}));
}

// The test binary itself, copied into the installed bundle of `app`, as the host of
// the child host (runInstallChild) for the life of the object.
class ChildHost {
 public:
  ChildHost(const updatetest::Installation& app, const std::string& origin) {
    std::filesystem::copy_file("/proc/self/exe", app.exe, std::filesystem::copy_options::overwrite_existing);
    if (core::Status e = deskupdate::SealBundle(app.bundle, build::bundleID, teamKey())) ADD_FAILURE() << e->text();
    setenv("ULVO_TEST_CHILD_ORIGIN", origin.c_str(), 1);
    setenv("ULVO_TEST_CHILD_SCRATCH", app.scratch.c_str(), 1);
    setenv("ULVO_TEST_CHILD_KEY", teamTools("").teamKey.c_str(), 1);
  }
  ~ChildHost() {
    for (const char* name : {"ULVO_TEST_CHILD_ORIGIN", "ULVO_TEST_CHILD_SCRATCH", "ULVO_TEST_CHILD_KEY"})
      unsetenv(name);
  }
  ChildHost(const ChildHost&) = delete;
  ChildHost& operator=(const ChildHost&) = delete;
};

TEST_F(InstallTest, WholeUpdateInAChildProcess) {
  updatetest::Installation app(home.path() + "/raiz", "test_host");
  server.publish("0.12.0", app.package("0.12.0"));
  ChildHost child(app, server.origin());
  core::RunOutput out = core::run({app.exe, updatetest::installChildFlag});
  EXPECT_FALSE(out.error) << out.output;
  EXPECT_NE(out.output.find("CALL deskEval " + endScript), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("CALL deskQuit"), std::string::npos) << out.output;

  // The new version comes up, removing the previous bundle, and then writes its mark.
  ASSERT_TRUE(eventually([&] { return exists(app.parent + "/relaunched"); })) << "not relaunched\n" << out.output;
  EXPECT_EQ(readFile(app.parent + "/relaunched"), "nueva\n");
  EXPECT_EQ(deskupdate::BundleVersion(app.bundle).value_or("?"), "0.12.0");
  EXPECT_EQ(testsupport::entries(app.parent), (std::vector<std::string>{"ULVO Desk.app", "relaunched"}));
  EXPECT_NE(readFile(app.scratch + "/child.log").find("msg=\"actualización verificada\" version=0.12.0"),
            std::string::npos);
}

// The host killed in the middle of the download and in the pause before the swap: the installed
// bundle is whole and starts, and its next start removes what the installation left.
TEST_F(InstallTest, HostKilledAtEachStep) {
  std::mutex mu;
  std::condition_variable cv;
  bool halfSent = false, letGo = false;
  struct Case {
    std::string name;
    std::function<bool(const updatetest::Installation&)> reached;
  };
  const Case cases[] = {
      {"downloading",
       [&](auto&) {
         std::lock_guard lock(mu);
         return halfSent;
       }},
      {"verified",
       [&](auto& app) {
         return exists(app.scratch + "/child.log") &&
                readFile(app.scratch + "/child.log").find("actualización verificada") != std::string::npos;
       }},
  };
  for (const auto& c : cases) {
    updatetest::Installation app(home.path() + "/raiz", "test_host");
    const std::string pkg = app.package("0.12.0");
    server.publish("0.12.0", pkg);
    {
      std::lock_guard lock(mu);
      halfSent = letGo = false;
    }
    // The answer owns its bytes: it may still run when the next row begins.
    server.servePackage([&, pkg](testsupport::HttpConn& conn) {
      conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pkg.size()) + "\r\n\r\n" +
                pkg.substr(0, pkg.size() / 2));
      std::unique_lock lock(mu);
      halfSent = true;
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return letGo; });
      conn.send(pkg.substr(pkg.size() / 2));
    });
    ChildHost child(app, server.origin());
    auto pid = core::startDetached({app.exe, updatetest::installChildFlag});
    ASSERT_TRUE(pid);
    if (c.name != "downloading") {
      std::lock_guard lock(mu);
      letGo = true;
      cv.notify_all();
    }
    EXPECT_TRUE(eventually([&] { return c.reached(app); })) << c.name;
    kill(*pid, SIGKILL);
    core::reap(*pid);
    {
      std::lock_guard lock(mu);
      letGo = true;
      cv.notify_all();
    }
    auto seal = deskupdate::VerifySeal(app.bundle, teamKey().PublicKey());
    EXPECT_TRUE(seal) << c.name << ": " << seal.error().text();
    EXPECT_EQ(deskupdate::BundleVersion(app.bundle).value_or("?"), "0.11.6") << c.name;
    EXPECT_EQ(workFolders(app.parent), 1u) << c.name;

    setenv("ULVO_TEST_CHILD_MODE", "up", 1);
    core::RunOutput next = core::run({app.exe, updatetest::installChildFlag});
    unsetenv("ULVO_TEST_CHILD_MODE");
    EXPECT_FALSE(next.error) << c.name << ": " << next.output;
    EXPECT_EQ(testsupport::entries(app.parent), std::vector<std::string>{"ULVO Desk.app"}) << c.name;
    server.servePackage(nullptr);
  }
}

}  // namespace

// The child half of the installation tests above.
void updatetest::runInstallChild() {
  const char* origin = getenv("ULVO_TEST_CHILD_ORIGIN");
  const char* scratch = getenv("ULVO_TEST_CHILD_SCRATCH");
  const char* key = getenv("ULVO_TEST_CHILD_KEY");
  const char* mode = getenv("ULVO_TEST_CHILD_MODE");
  if (!origin || !scratch || !key) {
    std::cerr << installChildFlag << " runs only as the child of an installation test\n";
    std::_Exit(2);
  }
  fake::reset();
  fake::onAsk([](const std::string&, const std::string&) { return 1; });
  core::Logger* log = core::Logger::openFile(std::string(scratch) + "/child.log").release();
  auto* h = new host(*log, config{}, std::string(origin) + "/tecnico", origin);
  if (mode && std::string_view(mode) == "up") {
    h->upd.cleanupLeftovers();
    std::_Exit(0);
  }
  // The team of the parent: its public key, handed down.
  h->upd.tools.teamKey = key;
  h->upd.tools.teamID = deskupdate::TeamID(*core::base64::decode(key));
  h->ids.store(std::make_shared<const std::vector<int32_t>>(std::vector<int32_t>{3}));
  h->upd.checkUpdate(CheckKind::manual);
  fake::drain();
  for (const auto& c : fake::calls())
    std::cout << "CALL " << c.op << (c.args.empty() ? "" : " " + c.args.back()) << "\n";
  std::cout.flush();
  // As the shell does: the process ends when the host has asked to quit.
  std::_Exit(fake::quitRequested() ? 0 : 3);
}
