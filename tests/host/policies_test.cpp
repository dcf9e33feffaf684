// The organization's policy file: which files and keys apply, what the log says of them, and what
// each key changes in the host (the receive folder, the update checks, the proxy), against the
// fake shell, a loopback update server and real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "core/base64.h"
#include "core/paths.h"
#include "host/policies.h"
#include "host_fixture.h"
#include "shell/desk.h"
#include "update_support.h"

namespace {

using testsupport::readFile;
using testsupport::writeFile;

// A log record as written, without its time.
std::string record(core::Level level, std::string_view msg, std::initializer_list<core::Attr> attrs) {
  std::string line = core::Logger::format(level, msg, attrs);
  return line.substr(line.find(" level=") + 1);
}

class PolicyFile : public testsupport::HomeTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a policy file applies only when root owns it, and only root makes one";
    path = home.path() + "/policies.json";
    logPath = home.path() + "/ulvo-desk.log";
    log = core::Logger::openFile(logPath);
  }
  policies load(const std::string& text, mode_t mode = 0644, uid_t owner = 0) {
    writeFile(path, text, mode);
    chmod(path.c_str(), mode);
    EXPECT_EQ(chown(path.c_str(), owner, 0), 0);
    return loadPolicies(path, *log);
  }
  std::string logText() { return readFile(logPath); }

  std::string path, logPath;
  std::unique_ptr<core::Logger> log;
};

TEST_F(PolicyFile, KeysAndValues) {
  struct Case {
    std::string name, text;
    std::string folder;
    UpdatePolicy updates;
    std::string proxy;
    std::vector<std::string> logged;
  };
  const std::string p = path, folder = home.path() + "/Recibidos";
  const Case cases[] = {
      {"every key",
       R"({"ReceiveFolder": "~/Recibidos", "Updates": "notify", "Proxy": "http://ana:secreto@proxy.example:3128"})",
       folder,
       UpdatePolicy::notify,
       "http://ana:secreto@proxy.example:3128",
       {record(core::Level::info, "política", {{"ruta", p}, {"clave", "ReceiveFolder"}, {"valor", folder}}),
        record(core::Level::info, "política", {{"ruta", p}, {"clave", "Updates"}, {"valor", "notify"}}),
        // Never the proxy's password.
        record(core::Level::info, "política",
               {{"ruta", p}, {"clave", "Proxy"}, {"valor", "http://proxy.example:3128"}})}},
      {"other values, keys in any case, the last of a repeated key",
       R"({"receivefolder": "/srv/recibidos", "UPDATES": "auto", "Updates": "off", "proxy": "direct"})",
       "/srv/recibidos",
       UpdatePolicy::off,
       "direct://",
       {record(core::Level::info, "política", {{"ruta", p}, {"clave", "Updates"}, {"valor", "off"}}),
        record(core::Level::info, "política", {{"ruta", p}, {"clave", "Proxy"}, {"valor", "direct"}})}},
      {"socks",
       R"({"Proxy": "SOCKS5://proxy.example:1080", "ReceiveFolder": "/srv//recibidos/"})",
       "/srv/recibidos",
       UpdatePolicy::automatic,
       "socks5://proxy.example:1080",
       {}},
      {"bad values and an unknown key, each ignored alone",
       R"({"ReceiveFolder": "recibidos", "Updates": "nunca", "Proxy": "ftp://proxy.example:21",
           "Colour": "rojo", "Updates": 1, "ReceiveFolder": "/srv/bien"})",
       "/srv/bien",
       UpdatePolicy::automatic,
       "",
       {record(
            core::Level::error, "política ignorada",
            {{"ruta", p}, {"clave", "ReceiveFolder"}, {"err", "se esperaba una ruta absoluta o que empiece por ~/"}}),
        record(core::Level::error, "política ignorada",
               {{"ruta", p}, {"clave", "Updates"}, {"err", "se esperaba \"auto\", \"notify\" u \"off\""}}),
        record(core::Level::error, "política ignorada",
               {{"ruta", p},
                {"clave", "Proxy"},
                {"err", "se esperaba una URL http://, https:// o socks5:// de un proxy, o \"direct\""}}),
        record(core::Level::error, "política ignorada",
               {{"ruta", p}, {"clave", "Colour"}, {"err", "clave desconocida"}}),
        record(core::Level::info, "política", {{"ruta", p}, {"clave", "ReceiveFolder"}, {"valor", "/srv/bien"}})}},
      {"a proxy with a path", R"({"Proxy": "http://proxy.example:3128/ruta"})", "", UpdatePolicy::automatic, "", {}},
  };
  for (const Case& c : cases) {
    const size_t before = logText().size();
    const policies got = load(c.text);
    EXPECT_EQ(got.receiveFolder, c.folder) << c.name;
    EXPECT_EQ(got.updates, c.updates) << c.name;
    EXPECT_EQ(got.proxy, c.proxy) << c.name;
    const std::string written = logText().substr(before);
    for (const std::string& line : c.logged)
      EXPECT_NE(written.find(line), std::string::npos) << c.name << "\n" << written;
    EXPECT_EQ(written.find("secreto"), std::string::npos) << c.name;
  }
}

TEST_F(PolicyFile, IgnoredWhole) {
  const std::string every = R"({"ReceiveFolder": "/srv/recibidos", "Updates": "off", "Proxy": "direct"})";
  struct Case {
    std::string name, text;
    mode_t mode;
    uid_t owner;
    std::string err;  // the start of the error logged
  };
  const Case cases[] = {
      {"writable by others", every, 0666, 0, "el grupo u otros usuarios pueden modificar el archivo"},
      {"writable by its group", every, 0664, 0, "el grupo u otros usuarios pueden modificar el archivo"},
      {"not root's", every, 0644, 65534, "el archivo no es de root"},
      {"not JSON", "ReceiveFolder=/srv/recibidos", 0644, 0, "no es un objeto JSON: json: "},
      {"not an object", R"(["/srv/recibidos"])", 0644, 0, "no es un objeto JSON: json: "},
      {"an object and more", every + "{}", 0644, 0, "no es un objeto JSON: json: "},
      {"too large", every + std::string(70000, ' '), 0644, 0, "el archivo pasa de 65536 bytes"},
  };
  for (const Case& c : cases) {
    const size_t before = logText().size();
    const policies got = load(c.text, c.mode, c.owner);
    EXPECT_EQ(got.receiveFolder, "") << c.name;
    EXPECT_EQ(got.updates, UpdatePolicy::automatic) << c.name;
    EXPECT_EQ(got.proxy, "") << c.name;
    const std::string written = logText().substr(before);
    const std::string want = record(core::Level::error, "políticas ignoradas", {{"ruta", path}, {"err", c.err}});
    // The error's text goes on past the start given for the reader's errors.
    EXPECT_NE(written.find(want.substr(0, want.size() - (c.err.ends_with(": ") ? 2 : 1))), std::string::npos)
        << c.name << "\n"
        << written;
    EXPECT_EQ(written.find("política "), std::string::npos) << c.name << "\n" << written;
  }
  // A folder on the way that another user may change: that user could have put the file there.
  const std::string shared = home.path() + "/abierta";
  struct Folder {
    std::string name;
    mode_t mode;
    uid_t owner;
    bool applies;
  };
  const Folder folders[] = {
      {"writable by others", 0777, 0, false},
      {"not root's", 0755, 65534, false},
      {"writable by others, but sticky", 01777, 0, true},
  };
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  path = shared + "/policies.json";
  for (const Folder& f : folders) {
    ASSERT_EQ(chown(shared.c_str(), f.owner, 0), 0);
    ASSERT_EQ(chmod(shared.c_str(), f.mode), 0);
    const size_t before = logText().size();
    EXPECT_EQ(load(every).receiveFolder, f.applies ? "/srv/recibidos" : "") << f.name;
    const std::string want = record(
        core::Level::error, "políticas ignoradas",
        {{"ruta", path}, {"err", "la carpeta " + shared + " no es de root o la pueden modificar otros usuarios"}});
    EXPECT_EQ(logText().substr(before).find(want) != std::string::npos, !f.applies) << f.name << "\n" << logText();
  }
  // No file: no policies and not a word.
  unlink(path.c_str());
  const size_t before = logText().size();
  EXPECT_EQ(loadPolicies(path, *log).receiveFolder, "");
  EXPECT_EQ(logText().size(), before);
}

// What the keys change, with the policies set as usePolicies sets them.
class PolicyEffects : public testsupport::HostTest {
 protected:
  std::vector<fake::Call> messages() { return fake::callsOf("deskMessage"); }
};

TEST_F(PolicyEffects, TheReceiveFolderIsTheOrganizations) {
  const std::string fixed = home.path() + "/Recibidos";
  h->cfg.SaveDir = home.path() + "/Mia";
  policies p;
  p.receiveFolder = fixed;
  h->usePolicies(p);
  const int32_t win = openMain();
  fake::clearCalls();
  fake::onAsk([](const std::string&, const std::string&) { return 1; });
  fake::onChooseFolder([](const std::string&) { return std::optional<std::string>("/otra"); });
  goOnMenu(deskMenuSettings);
  EXPECT_TRUE(fake::callsOf("deskAsk").empty());
  EXPECT_TRUE(fake::callsOf("deskChooseFolder").empty());
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0].args, (std::vector<std::string>{"ULVO Desk · Configuración",
                                                          "Los archivos recibidos se guardan en " + fixed +
                                                              ".\n\nTu organización ha fijado esta carpeta."}));
  EXPECT_EQ(h->cfg.SaveDir, home.path() + "/Mia");
  EXPECT_FALSE(testsupport::exists(configPath()));

  // Files go there, recordings to their own folder.
  auto save = [&](const std::string& id, const std::string& name, const std::string& kind) {
    send(win, nlohmann::json{{"op", "save-begin"}, {"id", id}, {"name", name}, {"size", 2}, {"kind", kind}}.dump());
    send(win, nlohmann::json{{"op", "save-chunk"}, {"id", id}, {"data", core::base64::encode("ok")}}.dump());
    send(win, nlohmann::json{{"op", "save-end"}, {"id", id}}.dump());
    settle();
  };
  save("t1", "informe.txt", "");
  save("t2", "grabacion.mp4", "recording");
  EXPECT_EQ(readFile(fixed + "/informe.txt"), "ok");
  EXPECT_FALSE(testsupport::exists(home.path() + "/Mia/informe.txt"));
  EXPECT_EQ(readFile(core::recordingsDir() + "/grabacion.mp4"), "ok");
}

TEST_F(PolicyEffects, TheProxyIsEveryRequests) {
  policies p;
  p.proxy = "socks5://proxy.example:1080";
  fake::onProxyFor([](const std::string& url) { return std::optional<std::string>("http://escritorio:8080 " + url); });
  h->usePolicies(p);
  EXPECT_EQ(fake::callsOf("deskUseProxy"),
            (std::vector<fake::Call>{{"deskUseProxy", {"socks5://proxy.example:1080"}}}));
  // The host's requests ask the shell, which answers as the web view would.
  auto answer = h->upd.tools.proxyFor("https://soporte.tarsi.example/descargas/x.zip");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "http://escritorio:8080 https://soporte.tarsi.example/descargas/x.zip");
  fake::onProxyFor([](const std::string&) { return std::nullopt; });
  EXPECT_FALSE(h->upd.tools.proxyFor("https://soporte.tarsi.example/"));

  // Without the key the web view keeps the desktop's.
  fake::clearCalls();
  h->usePolicies({});
  EXPECT_TRUE(fake::callsOf("deskUseProxy").empty());
}

// The update policies against a server that publishes 0.12.0.
class UpdatePolicies : public testsupport::HostTest {
 protected:
  UpdatePolicies() {
    server.publish("0.12.0", "zip");
    fake::setOrigin(server.origin());
    h = std::make_unique<host>(*log, config{}, server.origin() + "/tecnico", server.origin());
    h->upd.now = [c = &clock] { return c->now(); };
    h->upd.sleep = [c = &clock](std::chrono::seconds d, std::stop_token stop) { return c->sleep(d, stop); };
    h->upd.tools.exe = home.path() + "/build/ulvo-desk";  // a bare executable, not a bundle
    writeFile(h->upd.tools.exe, "", 0755);
    theHost = h.get();
  }
  void use(UpdatePolicy u) {
    policies p;
    p.updates = u;
    h->usePolicies(p);
  }
  updatetest::UpdateServer server;
  updatetest::TestClock clock{1798711200};
};

TEST_F(UpdatePolicies, OffAsksTheServerNothing) {
  use(UpdatePolicy::off);
  const int32_t win = openMain();
  h->upd.startUpdateChecks();
  fake::clearCalls();
  const std::vector<std::string> managed = {
      "ULVO Desk", "Tu organización gestiona las actualizaciones de ULVO Desk en este equipo."};
  goOnMenu(deskMenuCheckUpdates);
  ASSERT_TRUE(updatetest::eventually([&] { return fake::callsOf("deskMessage").size() == 1; }));
  EXPECT_EQ(fake::callsOf("deskMessage")[0].args, managed);
  send(win, R"({"op":"check-update"})");
  ASSERT_TRUE(updatetest::eventually([&] { return fake::callsOf("deskMessage").size() == 2; }));
  EXPECT_EQ(fake::callsOf("deskMessage")[1].args, managed);
  // Neither the schedule nor the main window shown later checks.
  clock.advance(4000);
  h->upd.checkOnShow();
  h->upd.checkUpdate(CheckKind::scheduled);
  EXPECT_EQ(server.requests(), 0u);
  EXPECT_EQ(h->upd.last.load(), 0);
  EXPECT_TRUE(fake::callsOf("deskAsk").empty());
}

TEST_F(UpdatePolicies, NotifyTellsAndDownloadsNothing) {
  use(UpdatePolicy::notify);
  const std::vector<std::string> told = {
      "ULVO Desk · Actualización",
      "Hay una versión nueva de ULVO Desk: 0.12.0 (tienes la " + std::string(build::version) +
          ").\n\nTu organización instala las actualizaciones de ULVO Desk en este equipo."};
  h->upd.checkUpdate(CheckKind::scheduled);
  h->upd.checkUpdate(CheckKind::scheduled);
  // Once per version for the schedule; always for the user who asks.
  EXPECT_EQ(fake::callsOf("deskMessage"), (std::vector<fake::Call>{{"deskMessage", told}}));
  h->upd.checkUpdate(CheckKind::manual);
  EXPECT_EQ(fake::callsOf("deskMessage").size(), 2u);
  EXPECT_TRUE(fake::callsOf("deskAsk").empty());
  EXPECT_EQ(server.packageRequests(), 0u);
  EXPECT_NE(logText().find("msg=\"versión nueva de ULVO Desk\""), std::string::npos);
}

}  // namespace
