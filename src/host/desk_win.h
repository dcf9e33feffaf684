// One window of the host's registry, as the host and its tunnel service know it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace desktunnel {
class Manager;
}

// One window the shell has opened and not yet reported closed.
struct deskWin {
  int32_t id = 0;
  bool viewer = false;
  std::string sid;                           // the session id of a viewer; empty for the main window
  std::shared_ptr<desktunnel::Manager> tun;  // created on the window's first tunnel op
};
