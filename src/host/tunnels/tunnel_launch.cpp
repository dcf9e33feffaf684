// Client launch for tunnels. Nothing from the page reaches a program unchecked: the port is a
// number, the user name must pass validSSHUser and the alias keeps only a-z, 0-9, "-" and ".", so
// the script always runs exactly one ssh against 127.0.0.1; programs get separate arguments and
// no shell of ours sees them.
#include "host/tunnels/tunnel_launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/task.h"
#include "core/text.h"
#include "desktunnel/manager.h"

namespace {

std::string sshScript(int port, const std::string& alias, const std::string& user) {
  const std::string target = user.empty() ? "127.0.0.1" : user + "@127.0.0.1";
  return "#!/bin/sh\nrm -f \"$0\"\nexec /usr/bin/ssh -p " + std::to_string(port) + " -o HostKeyAlias=ulvo-" + alias +
         " '" + target + "'\n";
}

// Writes the whole text, closes the file and makes it executable; the first failure wins.
core::Status finishScript(core::CreatedFile script, std::string_view text) {
  if (core::Status err = core::writeFile(std::move(script.fd), script.path, text)) return err;
  if (::chmod(script.path.c_str(), 0700) != 0) return core::errnoError("chmod " + script.path, errno);
  return std::nullopt;
}

// Starts a client in a session of its own without waiting for it: its program counts among the
// running clients until it has ended and been reaped. The reaper is detached, not a task of the
// host's: it holds only the process id and the place, and the client (a terminal, an RDP
// client) may rightly outlive the tunnel, the window and the host.
core::Status startClient(const std::vector<std::string>& argv, ClientLaunches::Place running) {
  auto pid = core::startDetached(argv);
  if (!pid) return pid.error();
  running.started();
  core::startDetachedTask([p = *pid, running = std::move(running)]() mutable {
    core::reap(p);
    running.release();
  });
  return std::nullopt;
}

// The desktop entry of the desktop's handler for rdp:// addresses, as xdg-open finds it; empty
// when there is none.
core::Result<std::string> rdpHandler(const LaunchTools& tools) {
  core::RunOutput r = core::run({tools.xdgMime, "query", "default", "x-scheme-handler/rdp"}, core::Capture::stdoutOnly);
  if (r.error) return core::fail(*r.error);
  return core::trimSpace(r.output);
}

// Whether there is a client is the desktop's answer, asked first; the client started then is no
// longer watched: one that ends at once, however it ends, has run as much as one that stays.
core::Status launchRDP(const desktunnel::Tunnel& t, const LaunchTools& tools, ClientLaunches::Place running) {
  const std::string none =
      "no hay ninguna aplicación de Escritorio remoto instalada (instala Remmina o KRDC). También puedes conectar "
      "con otro cliente RDP a " +
      t.Addr() + ".";
  auto handler = rdpHandler(tools);
  if (!handler) return core::Error(none + " (" + handler.error().text() + ")");
  if (handler->empty()) return core::Error(none);
  // xdg-open without a desktop environment runs the client itself, so it runs as long as that.
  if (core::Status err =
          startClient({tools.xdgOpen, "rdp://127.0.0.1:" + std::to_string(t.LocalPort)}, std::move(running)))
    return core::Error(none + " (" + err->text() + ")");
  return std::nullopt;
}

bool userChar(char c) { return core::isAsciiAlnum(c) || c == '.' || c == '_' || c == '-'; }

}  // namespace

bool validSSHUser(std::string_view user) {
  if (user.empty() || user.size() > 64 || user[0] == '-') return false;
  for (char c : user)
    if (!userChar(c)) return false;
  return true;
}

std::string aliasName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    size_t len = 1;
    char32_t r = core::decodeRune(name, i, len);
    i += len;
    // Lower case as Unicode maps it; the only letters beyond ASCII whose lower case is ASCII are
    // the dotted capital I and the Kelvin sign.
    if (r >= U'A' && r <= U'Z') r += U'a' - U'A';
    else if (r == U'\u0130') r = U'i';
    else if (r == U'\u212A') r = U'k';
    const bool keep = (r >= U'a' && r <= U'z') || (r >= U'0' && r <= U'9') || r == U'-' || r == U'.';
    out += keep ? static_cast<char>(r) : '-';
  }
  return out.empty() ? "equipo" : out;
}

core::Status launchSSH(const desktunnel::Tunnel& t, const LaunchTools& tools, ClientLaunches::Place running) {
  if (!t.User.empty() && !validSSHUser(t.User)) return core::Error("el nombre de usuario SSH no es válido");
  const std::string text = sshScript(t.LocalPort, aliasName(t.Name), t.User);
  const std::string dir = core::joinPath({core::dataDir(), "tmp"});
  if (core::Status err = core::mkdirAll(dir, 0700)) return err;
  auto created = core::createUnique(dir, "ssh-", ".command");
  if (!created) return created.error();
  const std::string path = created->path;
  if (core::Status err = finishScript(std::move(*created), text)) {
    ::unlink(path.c_str());
    return err;
  }
  // A terminal runs until the user closes it.
  if (core::Status err = startClient({tools.terminal, "-e", path}, std::move(running))) {
    ::unlink(path.c_str());
    return core::Error("no se ha podido abrir Terminal: " + err->text());
  }
  return std::nullopt;
}

void removeSSHLeftovers() { core::removeStale(core::joinPath({core::dataDir(), "tmp"}), "ssh-", ".command", 60); }

bool launchesClient(std::string_view kind) { return kind == "rdp" || kind == "ssh"; }

core::Status launchTunnelClient(const desktunnel::Tunnel& t, const LaunchTools& tools, ClientLaunches::Place running) {
  if (t.Kind == "rdp") return launchRDP(t, tools, std::move(running));
  if (t.Kind == "ssh") return launchSSH(t, tools, std::move(running));
  return std::nullopt;
}
