// Starting the local client of a tunnel: the rdp:// handler for RDP, ssh in a terminal for SSH.
#pragma once

#include <string>
#include <string_view>

#include "build_settings.h"
#include "core/error.h"
#include "host/tunnels/client_launches.h"

namespace desktunnel {
struct Tunnel;
}

// The programs a launch runs: the build's, unless a test hands stand-ins over.
struct LaunchTools {
  std::string xdgOpen = build::xdgOpen;
  std::string xdgMime = build::xdgMime;
  std::string terminal = build::terminal;
};

// True for the kinds that start a client: "rdp" and "ssh", compared exactly.
bool launchesClient(std::string_view kind);
// By the tunnel's kind: "rdp" and "ssh" start a client, anything else nothing. The program
// started keeps the place `running` until it has ended (and is given it back at once when none
// starts).
core::Status launchTunnelClient(const desktunnel::Tunnel& t, const LaunchTools& tools = {},
                                ClientLaunches::Place running = {});
// Writes the one-shot script "ssh-*.command" in dataDir/tmp and starts the terminal on it, which
// keeps `running` until it ends.
core::Status launchSSH(const desktunnel::Tunnel& t, const LaunchTools& tools = {}, ClientLaunches::Place running = {});
// Removes the scripts "ssh-*.command" in dataDir/tmp last changed a minute ago or more: a
// terminal that started and then failed never ran its script, which would otherwise stay for
// good. A younger one may still be waiting for its terminal to start. Errors are ignored.
void removeSSHLeftovers();
// The display name as a host-key alias: lower case, every character outside a-z, 0-9, "-" and "."
// one "-"; "equipo" when empty.
std::string aliasName(std::string_view name);
// True for an SSH user name that ssh cannot take for an option and the script can quote as it is.
bool validSSHUser(std::string_view user);
