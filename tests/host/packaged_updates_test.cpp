// A bundle of the system's package, with the fake shell, a loopback update server and real
// sealed bundles: the mark decides between the question and the package manager's notice, the
// notice comes once per version, nothing is ever downloaded or swapped, and a version the package
// manager puts in place under the running host brings the restart offer.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "build_settings.h"
#include "core/unique_fd.h"
#include "deskupdate/release.h"
#include "host/host.h"
#include "host/update/install.h"
#include "shell/fake/fake_shell.h"
#include "update_support.h"

namespace {

using testsupport::readFile;
using testsupport::writeFile;
using updatetest::count;
using updatetest::eventually;

const std::string newerText = "Hay una versión nueva de ULVO Desk: 0.12.0 (tienes la " + std::string(build::version) +
                              ").\n\n¿Actualizar ahora? ULVO Desk se cerrará unos segundos y se volverá a abrir solo.";

std::string packagedText(const std::string& version) {
  return "Hay una versión nueva de ULVO Desk: " + version + " (tienes la " + build::version +
         ").\n\nULVO Desk está instalado con el gestor de paquetes del sistema y se actualiza con él: abre el "
         "actualizador de software del escritorio o escribe en un terminal:\n\nsudo apt update && sudo apt install "
         "ulvo-desk";
}

std::string restartText(const std::string& version) {
  return "El gestor de paquetes ha instalado la versión " + version + " de ULVO Desk (estás usando la " +
         build::version + ").\n\n¿Reiniciar ahora para usar la versión " + version +
         "? ULVO Desk se cerrará unos segundos y se volverá a abrir solo.";
}

// The opens of a bundle's Info.plist since a file was last renamed over it, as inotify reports
// them: each is a look of the package watch at the version that file names.
class PlistLooks {
 public:
  explicit PlistLooks(const std::string& bundle) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_.get(), (bundle + "/Contents").c_str(), IN_OPEN | IN_MOVED_TO);
  }
  size_t sinceRenamed() {
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; (got = ::read(fd_.get(), buf, sizeof buf)) > 0;)
      for (ssize_t at = 0; at < got;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->len > 0 && std::strcmp(ev->name, "Info.plist") == 0) {
          if (ev->mask & IN_MOVED_TO) {
            renamed_ = true;
            looks_ = 0;
          } else if (renamed_) {
            ++looks_;
          }
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    return looks_;
  }

 private:
  core::UniqueFd fd_;
  bool renamed_ = false;
  size_t looks_ = 0;
};

// Puts an Info.plist naming the version in place the way dpkg does: written beside, renamed over.
void installVersion(const std::string& bundle, const std::string& version) {
  const std::string plist = bundle + "/Contents/Info.plist";
  writeFile(
      plist + ".dpkg-new",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>CFBundleVersion</key>\n"
      "\t<string>" +
          version + "</string>\n</dict>\n</plist>\n");
  std::filesystem::rename(plist + ".dpkg-new", plist);
}

class PackagedUpdates : public testsupport::HomeTest {
 protected:
  void SetUp() override {
    fake::reset();
    log = core::Logger::openFile(home.path() + "/ulvo-desk.log");
    h = std::make_unique<host>(*log, config{}, server.origin() + "/tecnico", server.origin());
    h->upd.tools = updatetest::teamTools(inst.exe);
    h->upd.sleep = [](std::chrono::seconds, std::stop_token) { return true; };
    h->upd.packageQuiet = std::chrono::milliseconds(100);
    h->upd.packagePoll = std::chrono::milliseconds(300);
    pkg = inst.package("0.12.0");
    server.publish("0.12.0", pkg);
    mark = inst.bundle + "/" + build::packageMark;
  }
  std::string logText() { return readFile(home.path() + "/ulvo-desk.log"); }
  std::vector<fake::Call> asks() { return fake::callsOf("deskAsk"); }
  std::vector<fake::Call> messages() { return fake::callsOf("deskMessage"); }

  updatetest::Installation inst{home.path()};
  updatetest::UpdateServer server;
  std::unique_ptr<core::Logger> log;
  // Goes first: its end stops the watch of the package and waits for it.
  std::unique_ptr<host> h;
  std::string pkg, mark;
};

TEST_F(PackagedUpdates, TheMarkDecides) {
  std::filesystem::create_directories(inst.scratch + "/enlace");
  std::filesystem::create_symlink(inst.parent, inst.scratch + "/enlace/apps");
  const struct {
    const char* name;
    std::optional<std::string> mark;  // nullopt: no mark
    bool packaged;
  } cases[] = {
      {"no mark", std::nullopt, false},
      {"the mark names this bundle", inst.bundle + "\n", true},
      {"the mark names this bundle through a link", inst.scratch + "/enlace/apps/ULVO Desk.app", true},
      {"a copy of a packaged bundle", "/opt/ulvo-desk/ULVO Desk.app\n", false},
      {"an empty mark", "", false},
  };
  for (const auto& c : cases) {
    fake::clearCalls();
    std::filesystem::remove(mark);
    if (c.mark) writeFile(mark, *c.mark);
    const size_t before = server.requests();
    h->upd.checkUpdate(CheckKind::manual);
    if (c.packaged) {
      EXPECT_EQ(messages(),
                (std::vector<fake::Call>{{"deskMessage", {"ULVO Desk · Actualización", packagedText("0.12.0")}}}))
          << c.name;
      EXPECT_TRUE(asks().empty()) << c.name;
    } else {
      EXPECT_EQ(asks(), (std::vector<fake::Call>{{"deskAsk", {"ULVO Desk · Actualización", newerText}}})) << c.name;
      EXPECT_TRUE(messages().empty()) << c.name;
    }
    EXPECT_EQ(server.requests(), before + 1) << c.name << ": more than the manifest was asked for";
  }
  EXPECT_EQ(count(logText(), "level=INFO msg=\"actualización con el gestor de paquetes\" version=0.12.0"), 2u);

  // Asked directly, the installation of a packaged bundle refuses before it downloads or creates
  // anything, also where the process may write to the bundle's folder (root may).
  writeFile(mark, inst.bundle);
  writeFile(inst.parent + "/.ulvo-desk-update-5/x", "x");
  const std::vector<std::string> before = testsupport::entries(inst.parent);
  const size_t requests = server.requests();
  core::Status err = h->upd.install(
      {"0.12.0", updatetest::sha256Hex(pkg), static_cast<int64_t>(pkg.size()), "/descargas/paquete.zip"});
  EXPECT_EQ(err ? err->text() : "",
            "ULVO Desk está instalado con el gestor de paquetes del sistema y solo se actualiza con él");
  h->upd.cleanupLeftovers();
  EXPECT_EQ(testsupport::entries(inst.parent), before) << "something beside the bundle changed";
  EXPECT_EQ(server.requests(), requests);
  EXPECT_TRUE(fake::callsOf("deskQuit").empty());
}

// A scheduled check tells about a version once; a later version is told again, and the user who
// asks is always answered. Once the package manager has put the version in place, a manual check
// offers the restart instead.
TEST_F(PackagedUpdates, OncePerVersion) {
  writeFile(mark, inst.bundle);
  const struct {
    const char* step;
    std::string publish;  // empty: as before
    CheckKind kind;
    std::string onDisk;  // empty: as installed
    size_t messages, asks;
  } steps[] = {
      {"first scheduled check", "", CheckKind::scheduled, "", 1, 0},
      {"second scheduled check", "", CheckKind::scheduled, "", 1, 0},
      {"a later version", "0.12.1", CheckKind::scheduled, "", 2, 0},
      {"the user asks", "", CheckKind::manual, "", 3, 0},
      {"in place, scheduled", "", CheckKind::scheduled, "0.12.1", 3, 0},
      {"in place, the user asks", "", CheckKind::manual, "0.12.1", 3, 1},
  };
  for (const auto& s : steps) {
    if (!s.publish.empty()) server.publish(s.publish, pkg);
    if (!s.onDisk.empty()) installVersion(inst.bundle, s.onDisk);
    h->upd.checkUpdate(s.kind);
    EXPECT_EQ(messages().size(), s.messages) << s.step;
    EXPECT_EQ(asks().size(), s.asks) << s.step;
  }
  EXPECT_EQ(messages()[1].args[1], packagedText("0.12.1"));
  EXPECT_EQ(asks()[0].args[1], restartText("0.12.1"));
  EXPECT_EQ(server.requests(), 6u);
}

// The package manager replaces Info.plist under the running host: one question per version it
// puts in place, none for a file rewritten with the same version; "No" keeps the host running,
// "Sí" tells the pages, starts the swap program's relaunch of the executable and quits.
TEST_F(PackagedUpdates, RestartOfferAfterThePackageManager) {
  writeFile(mark, inst.bundle);
  const std::string recorder = inst.scratch + "/sh";
  writeFile(recorder, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n", 0755);
  h->upd.tools.swap = recorder;
  h->nViewers.store(1);
  h->ids.store(std::make_shared<const std::vector<int32_t>>(std::vector<int32_t>{7}));
  int32_t answer = 0;
  fake::onAsk([&](const std::string&, const std::string&) { return answer; });
  h->upd.watchPackageUpgrades(inst.bundle);

  installVersion(inst.bundle, "0.12.0");
  ASSERT_TRUE(eventually([&] { return asks().size() == 1; }));
  EXPECT_EQ(asks()[0].args,
            (std::vector<std::string>{"ULVO Desk · Actualización",
                                      restartText("0.12.0") + "\n\nTienes 1 sesión abierta: se terminará."}));
  ASSERT_TRUE(
      eventually([&] { return logText().find("msg=\"reinicio aplazado\" version=0.12.0") != std::string::npos; }));
  EXPECT_NE(logText().find("level=INFO msg=\"paquete actualizado\" anterior=" + std::string(build::version) +
                           " instalada=0.12.0"),
            std::string::npos);

  // Each round of the watch looks at the version on disk once. A look that finds a version to ask
  // about is followed, after the quiet time, by a second look and the question, and then by the
  // next round's look: by the third look at the file now in place, any question about it is asked.
  PlistLooks looks(inst.bundle);
  installVersion(inst.bundle, "0.12.0");
  ASSERT_TRUE(eventually([&] { return looks.sinceRenamed() >= 3; }));
  EXPECT_EQ(asks().size(), 1u) << "asked again about the same version";
  EXPECT_TRUE(fake::callsOf("deskQuit").empty());

  h->nViewers.store(3);
  answer = 1;
  installVersion(inst.bundle, "0.13.0");
  ASSERT_TRUE(eventually([&] { return !fake::callsOf("deskQuit").empty(); }));
  EXPECT_EQ(asks().back().args[1], restartText("0.13.0") + "\n\nTienes 3 sesiones abiertas: se terminarán.");
  EXPECT_EQ(fake::callsOf("deskEval"),
            (std::vector<fake::Call>{{"deskEval", {"7", "window.ulvoDeskEnd && ulvoDeskEnd()"}}}));
  ASSERT_TRUE(eventually([&] { return testsupport::exists(recorder + ".args"); }));
  EXPECT_EQ(readFile(recorder + ".args"), "relaunch\n" + std::to_string(getpid()) + "\n" + inst.exe + "\n");
  EXPECT_TRUE(h->upd.busy.load());
}

// The relaunch cannot start: the user is told, and the host goes on as it was.
TEST_F(PackagedUpdates, ARestartThatCannotStart) {
  writeFile(mark, inst.bundle);
  h->upd.tools.swap = inst.scratch + "/no-hay-swap";
  fake::onAsk([](const std::string&, const std::string&) { return 1; });
  installVersion(inst.bundle, "0.12.0");
  EXPECT_TRUE(h->upd.offerRestart("0.12.0"));
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_TRUE(
      messages()[0].args[1].starts_with("No se ha podido reiniciar ULVO Desk:\n\nno se puede iniciar el reinicio: "))
      << messages()[0].args[1];
  EXPECT_TRUE(messages()[0].args[1].ends_with("\n\nCiérralo y vuelve a abrirlo para usar la versión 0.12.0."));
  EXPECT_TRUE(fake::callsOf("deskQuit").empty());
  EXPECT_FALSE(h->upd.busy.load());
  EXPECT_NE(logText().find("level=ERROR msg=reinicio err="), std::string::npos) << logText();
}

}  // namespace
