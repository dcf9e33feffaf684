// Starting the local client of a tunnel: the rdp:// handler for RDP, ssh in a terminal for SSH.
#pragma once

#include <string>
#include <string_view>

#include "build_settings.h"
#include "core/error.h"
#include "desktunnel/manager.h"

// The programs a launch runs: the build's, unless a test hands stand-ins over.
struct launchTools {
  std::string xdgOpen = build::xdgOpen;
  std::string terminal = build::terminal;
};

// By the tunnel's kind, compared exactly: "rdp" and "ssh" start a client, anything else nothing.
core::Status launchTunnelClient(const desktunnel::Tunnel& t, const launchTools& tools = {});
// Writes the one-shot script "ssh-*.command" in dataDir/tmp and starts the terminal on it.
core::Status launchSSH(const desktunnel::Tunnel& t, const launchTools& tools = {});
// The display name as a host-key alias: lower case, every character outside a-z, 0-9, "-" and "."
// one "-"; "equipo" when empty.
std::string aliasName(std::string_view name);
// True for an SSH user name that ssh cannot take for an option and the script can quote as it is.
bool validSSHUser(std::string_view user);
