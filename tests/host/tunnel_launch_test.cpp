// Client launch with stand-in programs in a temporary HOME: the rdp:// handler, the terminal and
// the SSH script it runs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "core/paths.h"
#include "desktunnel/manager.h"
#include "host/tunnel_launch.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using testsupport::exists;
using testsupport::readFile;
using testsupport::writeFile;

// A stand-in program that writes its arguments, one a line, to PATH.args, then runs `rest`.
std::string standIn(const std::string& path, const std::string& rest) {
  writeFile(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.tmp\"\n" + rest +
                      "\nmv \"$0.args.tmp\" \"$0.args\"\n", 0755);
  return path;
}

desktunnel::Tunnel tunnel(const std::string& kind, int port, const std::string& user = "", const std::string& name = "") {
  desktunnel::Tunnel t;
  t.ID = "t1";
  t.Kind = kind;
  t.RemotePort = 22;
  t.LocalPort = port;
  t.User = user;
  t.Name = name;
  return t;
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

bool waitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(AliasName, EveryOtherCharacterBecomesOneHyphen) {
  const std::pair<std::string, std::string> cases[] = {
      {"Servidor Web 2", "servidor-web-2"},
      {"Ñandú", "-and-"},
      {"", "equipo"},
      {"WEB.Example-1", "web.example-1"},
      {"a__b  ", "a--b--"},
      {"\u0130stanbul", "istanbul"},
      {"\u212Aelvin", "kelvin"},
      {"a\xff" "b", "a-b"},
      {"x'; rm -rf ~ #", "x---rm--rf----"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(aliasName(in), want) << "input: " << in;
}

class Launch : public testsupport::HomeTest {
 protected:
  std::string tmpDir() const { return core::joinPath({core::dataDir(), "tmp"}); }
  std::string bin(const std::string& name) const {
    core::mkdirAll(home.path() + "/bin", 0755);
    return home.path() + "/bin/" + name;
  }
};

TEST_F(Launch, SSHUserNames) {
  struct Case {
    std::string user;
    bool ok;
  };
  const Case cases[] = {
      {"-root", false},      {"ana perez", false}, {std::string(65, 'a'), false}, {"ana'x", false},
      {"ana\n", false},      {"a;b", false},       {"a@b", false},                {"ñu", false},
      {"_svc", true},        {"a", true},          {"ana.perez", true},           {std::string(64, 'a'), true},
      {"", true},
  };
  launchTools tools;
  tools.terminal = standIn(bin("terminal"), "");
  for (const auto& c : cases) {
    std::filesystem::remove_all(tmpDir());
    std::filesystem::remove(tools.terminal + ".args");
    core::Status err = launchSSH(tunnel("ssh", 2222, c.user, "pc"), tools);
    if (c.ok) {
      EXPECT_FALSE(err) << c.user << ": " << err->text();
      EXPECT_TRUE(waitUntil([&] { return exists(tools.terminal + ".args"); })) << c.user;
    } else {
      ASSERT_TRUE(err) << c.user;
      EXPECT_EQ(err->text(), "el nombre de usuario SSH no es válido");
      EXPECT_FALSE(exists(tmpDir())) << c.user << ": nothing is written";
    }
  }
}

TEST_F(Launch, SSHScriptRunsOnceAndGoes) {
  struct Case {
    std::string user, name, target, alias;
  };
  const Case cases[] = {
      {"", "Servidor Web 2", "127.0.0.1", "servidor-web-2"},
      {"ana.perez", "", "ana.perez@127.0.0.1", "equipo"},
  };
  // The stand-in terminal keeps a copy and the mode of the script, then runs it as a terminal
  // would; nothing listens on the port, so ssh ends at once.
  launchTools tools;
  tools.terminal = standIn(bin("terminal"), "cp \"$2\" \"$0.script\"; stat -c %a \"$2\" > \"$0.mode\"; \"$2\"");
  for (const auto& c : cases) {
    std::filesystem::remove(tools.terminal + ".args");
    ASSERT_FALSE(launchSSH(tunnel("ssh", 1, c.user, c.name), tools)) << c.user;
    ASSERT_TRUE(waitUntil([&] { return exists(tools.terminal + ".args"); })) << c.user;
    const std::string args = readFile(tools.terminal + ".args");
    const std::regex shape("-e\n(" + tmpDir() + "/ssh-[0-9]+\\.command)\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(args, m, shape)) << args;
    EXPECT_EQ(readFile(tools.terminal + ".script"),
              "#!/bin/sh\nrm -f \"$0\"\nexec /usr/bin/ssh -p 1 -o HostKeyAlias=ulvo-" + c.alias + " '" + c.target + "'\n");
    EXPECT_EQ(readFile(tools.terminal + ".mode"), "700\n");
    EXPECT_FALSE(exists(m[1].str())) << "the script deletes itself when it runs";
    EXPECT_EQ(testsupport::modeOf(tmpDir()), 0700);
  }
}

TEST_F(Launch, TerminalThatCannotStart) {
  launchTools tools;
  tools.terminal = home.path() + "/no-such-terminal";
  core::Status err = launchSSH(tunnel("ssh", 2222, "ana", "pc"), tools);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "no se ha podido abrir Terminal: fork/exec " + tools.terminal + ": No such file or directory");
  EXPECT_TRUE(filesIn(tmpDir()).empty()) << "the script is deleted at once";
}

TEST_F(Launch, RDPAndOtherKinds) {
  launchTools ok;
  ok.xdgOpen = standIn(bin("xdg-open"), "");
  ok.terminal = standIn(bin("terminal"), "");
  ASSERT_FALSE(launchTunnelClient(tunnel("rdp", 40123), ok));
  EXPECT_EQ(readFile(ok.xdgOpen + ".args"), "rdp://127.0.0.1:40123\n");

  launchTools failing = ok;
  failing.xdgOpen = standIn(bin("xdg-open-failing"), "echo '  xdg-open: no method available  '; exit 3");
  core::Status err = launchTunnelClient(tunnel("rdp", 40123), failing);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(),
            "no hay ninguna aplicación de Escritorio remoto instalada (instala Remmina o FreeRDP). También puedes "
            "conectar con otro cliente RDP a 127.0.0.1:40123. (xdg-open: no method available)");

  std::filesystem::remove(ok.xdgOpen + ".args");
  for (const std::string kind : {"RDP", "Ssh", "other", "vnc", ""}) {
    EXPECT_FALSE(launchTunnelClient(tunnel(kind, 40123, "ana"), ok)) << kind;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(exists(ok.xdgOpen + ".args"));
  EXPECT_FALSE(exists(ok.terminal + ".args"));
  EXPECT_FALSE(exists(tmpDir()));
}

TEST_F(Launch, RDPReturnsOnceTheClientIsHandedOver) {
  // The client waits on a pipe the test opens once the launch has returned (or, if the launch
  // waited for the client, after a while, so that the test fails instead of hanging). Then it
  // writes to the output it inherited and ends badly, as a client may after a session that worked.
  const std::string client = standIn(bin("cliente"), "read line < \"$0.fifo\"; echo 'sesión terminada'; echo aviso >&2; "
                                                     "touch \"$0.wrote\"; exit 1");
  ASSERT_EQ(mkfifo((client + ".fifo").c_str(), 0600), 0);
  struct Case {
    std::string name, xdgOpen;
  };
  const Case cases[] = {
      // xdg-open without a desktop environment runs the handler in the foreground.
      {"handler in the foreground", "\"" + client + "\"; exit 4"},
      // A handler that starts the client and ends; the client keeps the output.
      {"client left holding the output", "\"" + client + "\" &"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(client + ".wrote");
    launchTools tools;
    tools.xdgOpen = standIn(bin("xdg-open"), c.xdgOpen);
    tools.handOver = 300ms;
    std::atomic<bool> returned{false};
    std::thread release([&] {
      for (int i = 0; i < 2000 && !returned; ++i) std::this_thread::sleep_for(10ms);
      writeFile(client + ".fifo", "sigue\n");
    });
    core::Status err = launchTunnelClient(tunnel("rdp", 40123), tools);
    const bool clientEnded = exists(client + ".wrote");
    returned = true;
    release.join();
    EXPECT_FALSE(err) << c.name << ": " << err->text();
    EXPECT_FALSE(clientEnded) << c.name << ": the launch waited for the client";
    EXPECT_TRUE(waitUntil([&] { return exists(client + ".wrote"); }))
        << c.name << ": the client could not write to its output after the launch";
  }
}

}  // namespace
