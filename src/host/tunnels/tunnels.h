// The tunnel service: the tunnel ops of viewer pages, each window's tunnel manager, the managers the
// link's own thread reaches, and the clients the tunnels launch with their bounds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/error.h"
#include "core/log.h"
#include "core/task.h"
#include "host/desk_win.h"
#include "host/messages.h"
#include "host/tunnels/client_launches.h"
#include "host/tunnels/tunnel_launch.h"

namespace desktunnel {
struct Tunnel;
}

// What the tunnel service reaches of the host around it. The references outlive the service;
// the host ends every manager's tasks, and its own group, before the service goes.
struct TunnelFace {
  core::Logger& log;
  core::TaskGroup& tasks;  // where a closed window's manager ends
  // Deliveries to a window's page: a message's JSON text, and a connection's "tcp-data" of these
  // bytes. Any thread.
  std::function<void(int32_t win, const nlohmann::json& obj)> post;
  std::function<void(int32_t win, std::string_view conn, std::string_view bytes)> postData;
};

class Tunnels {
 public:
  explicit Tunnels(TunnelFace face) : face_(std::move(face)) {}
  Tunnels(const Tunnels&) = delete;
  Tunnels& operator=(const Tunnels&) = delete;

  // A viewer's page message. Main thread. True when the op was a tunnel op and was consumed.
  bool onMessage(deskWin& w, const pageMsg& m);
  // The window's tunnel manager, created on first use. Main thread.
  std::shared_ptr<desktunnel::Manager> of(deskWin& w);
  // Ends the tunnel manager of a closed window on a background task, without waiting. Main thread.
  void close(std::shared_ptr<desktunnel::Manager> tun);
  // A page message as the link's own thread reads it: a connection op ("tcp-data", "tcp-ack",
  // "tcp-ready", "tcp-close") of a window with tunnels goes to its manager there and then (true);
  // anything else is left for the main thread (false). Any thread; it touches no main-thread
  // state, only the managers below.
  bool onLinkMessage(int32_t id, std::string_view text);
  // The link's thread has given every message of one read: the acknowledgements it held back
  // from them go on now (onLinkMessage gives a run of them back in one step). A thread that ends
  // gives back what it held.
  static void onLinkReadEnd();
  // The Launch hook of a window's tunnels, on their request task: starts the tunnel's client
  // unless its last one still runs or too many run, which is logged and returned. `carrying`
  // tells whether the tunnel carries a connection (ClientLaunches::take).
  core::Status launchClient(int32_t win, const desktunnel::Tunnel& t, std::function<bool()> carrying = nullptr);
  // Delivers the object's JSON text to the window's page. Any thread.
  void post(int32_t win, const nlohmann::json& obj) const { face_.post(win, obj); }

  LaunchTools launchWith;  // the programs tunnel clients run; set before the first launch
  ClientLaunches clients;  // the tunnel clients still running

 private:
  TunnelFace face_;
  // The managers of the windows that have one, for onLinkMessage: set on the main thread as they
  // are made, dropped as they close.
  std::mutex linkMu_;
  std::map<int32_t, std::shared_ptr<desktunnel::Manager>> link_;
};
