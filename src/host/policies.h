// The organization's policies: a JSON object an administrator puts in a root-owned file
// (/etc/ulvo-desk/policies.json, a build setting), read once at start. They fix the receive
// folder, how the application updates itself, and the proxy of the web views and of every
// request, over what each user chose.
#pragma once

#include <string>

#include "core/log.h"

// "Updates": "auto" (checks, the question, the installation), "notify" (checks and tells of a new
// version, never downloads), "off" (no checks at all).
enum class UpdatePolicy { automatic, notify, off };

struct policies {
  std::string receiveFolder;                       // "ReceiveFolder", with "~/" made HOME/; empty: the user's
  UpdatePolicy updates = UpdatePolicy::automatic;  // "Updates"
  std::string proxy;                               // "Proxy": a proxy URL or "direct://"; empty: the desktop's
};

// The policies of the file at `path`, and the log's record of them: each that applies at INFO,
// and at ERROR, naming the file, a file that is ignored whole (not root's, writable by its group
// or by others, not a regular file, over 65536 bytes, unreadable, not a JSON object) or a key that
// is ignored alone (unknown, or with a value it does not take); the valid keys of a readable
// object apply. No file: no policies and nothing logged. Keys are matched without regard to letter
// case, and the last of repeated keys wins.
policies loadPolicies(const std::string& path, core::Logger& log);
