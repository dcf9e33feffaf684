// Client launch with stand-in programs in a temporary HOME: the rdp:// handler, the terminal and
// the SSH script it runs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "core/paths.h"
#include "desktunnel/manager.h"
#include "host/tunnels/tunnel_launch.h"
#include "support/process_state.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using testsupport::exists;
using testsupport::readFile;
using testsupport::writeFile;

// A stand-in program that writes its arguments, one a line, to PATH.args, then runs `rest`.
std::string standIn(const std::string& path, const std::string& rest) {
  writeFile(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.tmp\"\n" + rest + "\nmv \"$0.args.tmp\" \"$0.args\"\n",
            0755);
  return path;
}

desktunnel::Tunnel tunnel(const std::string& kind, int port, const std::string& user = "",
                          const std::string& name = "") {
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

using testsupport::waitUntil;

// True when this process has no child now that it did not have `before`. A launch starts its
// program before it returns, and the program stays a child of this process until it has ended
// and been reaped: so a launch that started nothing leaves no new child, and one whose program
// has ended already left what that program writes.
bool noNewChild(const std::set<pid_t>& before) { return std::ranges::includes(before, testsupport::children()); }

TEST(AliasName, EveryOtherCharacterBecomesOneHyphen) {
  const std::pair<std::string, std::string> cases[] = {
      {"Servidor Web 2", "servidor-web-2"},
      {"Ñandú", "-and-"},
      {"", "equipo"},
      {"WEB.Example-1", "web.example-1"},
      {"a__b  ", "a--b--"},
      {"\u0130stanbul", "istanbul"},
      {"\u212Aelvin", "kelvin"},
      {"a\xff"
       "b",
       "a-b"},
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
      {"-root", false}, {"ana perez", false}, {std::string(65, 'a'), false},
      {"ana'x", false}, {"ana\n", false},     {"a;b", false},
      {"a@b", false},   {"ñu", false},        {"_svc", true},
      {"a", true},      {"ana.perez", true},  {std::string(64, 'a'), true},
      {"", true},
  };
  LaunchTools tools;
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
  LaunchTools tools;
  tools.terminal = standIn(bin("terminal"), "cp \"$2\" \"$0.script\"; stat -c %a \"$2\" > \"$0.mode\"; \"$2\"");
  for (const auto& c : cases) {
    std::filesystem::remove(tools.terminal + ".args");
    ASSERT_FALSE(launchSSH(tunnel("ssh", 1, c.user, c.name), tools)) << c.user;
    ASSERT_TRUE(waitUntil([&] { return exists(tools.terminal + ".args"); })) << c.user;
    const std::string args = readFile(tools.terminal + ".args");
    const std::regex shape("-e\n(" + tmpDir() + "/ssh-[0-9]+\\.command)\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(args, m, shape)) << args;
    EXPECT_EQ(
        readFile(tools.terminal + ".script"),
        "#!/bin/sh\nrm -f \"$0\"\nexec /usr/bin/ssh -p 1 -o HostKeyAlias=ulvo-" + c.alias + " '" + c.target + "'\n");
    EXPECT_EQ(readFile(tools.terminal + ".mode"), "700\n");
    EXPECT_FALSE(exists(m[1].str())) << "the script deletes itself when it runs";
    EXPECT_EQ(testsupport::modeOf(tmpDir()), 0700);
  }
}

TEST_F(Launch, TerminalThatCannotStart) {
  LaunchTools tools;
  tools.terminal = home.path() + "/no-such-terminal";
  core::Status err = launchSSH(tunnel("ssh", 2222, "ana", "pc"), tools);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "no se ha podido abrir Terminal: fork/exec " + tools.terminal + ": No such file or directory");
  EXPECT_TRUE(filesIn(tmpDir()).empty()) << "the script is deleted at once";
}

TEST_F(Launch, OtherKindsStartNothing) {
  LaunchTools tools;
  tools.xdgOpen = standIn(bin("xdg-open"), "");
  tools.xdgMime = standIn(bin("xdg-mime"), "");
  tools.terminal = standIn(bin("terminal"), "");
  const std::set<pid_t> before = testsupport::children();
  for (const std::string kind : {"RDP", "Ssh", "other", "vnc", ""}) {
    EXPECT_FALSE(launchTunnelClient(tunnel(kind, 40123, "ana"), tools)) << kind;
  }
  EXPECT_TRUE(noNewChild(before)) << "a program was started";
  EXPECT_FALSE(exists(tools.xdgOpen + ".args"));
  EXPECT_FALSE(exists(tools.xdgMime + ".args"));
  EXPECT_FALSE(exists(tools.terminal + ".args"));
  EXPECT_FALSE(exists(tmpDir()));
}

// The real xdg-mime and xdg-open, on a desktop of this HOME's alone: no system entries, no desktop
// environment, and a display (xdg-open hands rdp:// addresses to their handler only where there
// is one; the handler here draws nothing).
class RDPLaunch : public Launch {
 protected:
  void SetUp() override {
    const std::string none = home.path() + "/no-system-entries";
    core::mkdirAll(none, 0755);
    set("XDG_DATA_DIRS", none);
    set("XDG_CONFIG_DIRS", none);
    set("DISPLAY", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ":99");
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                             "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "WAYLAND_DISPLAY", "BROWSER"})
      set(name, std::nullopt);
  }
  void TearDown() override {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }
  // Registers the program as the handler of rdp:// addresses, as a client's package does.
  void registerHandler(const std::string& program) {
    core::mkdirAll(home.path() + "/.local/share/applications", 0755);
    writeFile(home.path() + "/.local/share/applications/cliente-rdp.desktop",
              "[Desktop Entry]\nType=Application\nName=Cliente RDP\nExec=" + program +
                  " %u\nMimeType=x-scheme-handler/rdp;\n");
  }

 private:
  void set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(RDPLaunch, AClientIsStartedWhereTheDesktopHasAHandler) {
  const std::string none =
      "no hay ninguna aplicación de Escritorio remoto instalada (instala Remmina o KRDC). También puedes conectar "
      "con otro cliente RDP a 127.0.0.1:40123.";
  // The client writes its arguments, then waits on the pipe when asked to; the test opens it once
  // the launch has returned (or after a while, so that a launch that waits fails instead of hanging).
  const std::string client = bin("cliente");
  writeFile(client,
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n[ -e \"$0.waits\" ] && read line < \"$0.fifo\"\n"
            "echo 'sesión terminada'\ntouch \"$0.ended\"\nexit 1\n",
            0755);
  ASSERT_EQ(mkfifo((client + ".fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    bool registered;
    bool waits;  // the client keeps running until the test lets it end
    std::string xdgMime;
    std::string err;
  };
  const Case cases[] = {
      {"no handler registered", false, false, "", none},
      {"the desktop cannot be asked", true, false, home.path() + "/no-such-xdg-mime",
       none + " (fork/exec " + home.path() + "/no-such-xdg-mime: No such file or directory)"},
      // Closed at once, with a failing status: the client ran all the same.
      {"a handler that ends at once", true, false, "", ""},
      {"a handler that keeps running", true, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home.path() + "/.local/share/applications/cliente-rdp.desktop");
    for (const char* f : {".args", ".ended", ".waits"}) std::filesystem::remove(client + f);
    if (c.registered) registerHandler(client);
    if (c.waits) writeFile(client + ".waits", "");
    LaunchTools tools;
    if (!c.xdgMime.empty()) tools.xdgMime = c.xdgMime;
    const std::set<pid_t> before = testsupport::children();
    std::atomic<bool> returned{false};
    std::thread release([&] {
      for (int i = 0; c.waits && i < 2000 && !returned; ++i) std::this_thread::sleep_for(10ms);
      if (c.waits) writeFile(client + ".fifo", "sigue\n");
    });
    core::Status err = launchTunnelClient(tunnel("rdp", 40123), tools);
    const bool endedBeforeReturn = exists(client + ".ended");
    returned = true;
    release.join();
    if (!c.err.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->text(), c.err);
      // xdg-open, which runs the client, would be a child of this process until the client ends.
      EXPECT_TRUE(noNewChild(before)) << "a program was started";
      EXPECT_FALSE(exists(client + ".args")) << "a client was started";
      continue;
    }
    EXPECT_FALSE(err) << err->text();
    ASSERT_TRUE(waitUntil([&] { return exists(client + ".ended"); })) << "the client did not run to its end";
    EXPECT_EQ(readFile(client + ".args"), "rdp://127.0.0.1:40123\n");
    if (c.waits) {
      EXPECT_FALSE(endedBeforeReturn) << "the launch waited for the client";
    }
  }
}

}  // namespace
