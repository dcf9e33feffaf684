// Opening, launching and closing tunnels.
#include "desktunnel/manager.h"

#include <vector>

#include "core/budget.h"
#include "core/task.h"
#include "desktunnel/conn.h"

namespace desktunnel {

std::string Tunnel::Addr() const { return "127.0.0.1:" + std::to_string(LocalPort); }

namespace {

Message listening(const std::string& id, int port) {
  return Message{{"t", "tunnel-listening"}, {"id", id}, {"local", port}};
}

}  // namespace

void Manager::postError(const std::string& id, const std::string& text) const {
  post(Message{{"t", "tunnel-error"}, {"id", id}, {"text", text}});
}

void Manager::Open(const std::string& id, const std::string& kind, int64_t port, const std::string& user,
                   const std::string& name) {
  std::shared_ptr<Tunnel> existing;
  {
    std::lock_guard lock(mu);
    if (auto it = tunnels.find(id); it != tunnels.end()) existing = it->second;
  }
  if (existing) {
    post(listening(id, existing->LocalPort));
    launch(*existing);
    return;
  }
  if (port < 1 || port > 65535) {
    postError(id, "puerto no válido");
    return;
  }
  core::Status loop = openLoop();
  auto ln = loop ? core::Result<std::shared_ptr<Listener>>(core::fail(*loop)) : Listener::listenLoopback();
  if (!ln) {
    postError(id, "no se puede abrir un puerto local: " + ln.error().text());
    return;
  }
  auto t =
      std::make_shared<Tunnel>(Tunnel{id, kind, static_cast<int>(port), (*ln)->port(), user, name, std::move(*ln)});
  {
    // Two opens of one id may race; the first one stored wins and the other gives its listener up
    // and answers as for an open tunnel, so no listener is left without its tunnel.
    std::lock_guard lock(mu);
    if (ended) {
      t->ln->stop();
      return;
    }
    if (auto [it, inserted] = tunnels.try_emplace(id, t); !inserted) existing = it->second;
  }
  if (existing) {
    t->ln->stop();
    post(listening(id, existing->LocalPort));
    launch(*existing);
    return;
  }
  logger().info("túnel: puerto local abierto", {{"local", t->LocalPort}, {"remoto", t->RemotePort}, {"tipo", kind}});
  post(listening(id, t->LocalPort));
  // Refused only once the manager is ending, whose CloseAll closes this tunnel too.
  if (!watch(t)) return;
  launch(*t);
}

void Manager::launch(const Tunnel& t) const {
  if (!Launch || t.Kind == "other") return;
  if (core::Status err = Launch(t)) postError(t.ID, err->text());
}

bool Manager::Carries(const std::string& tunnelID) {
  std::lock_guard lock(mu);
  for (const auto& [id, c] : conns)
    if (c->t->ID == tunnelID) return true;
  return false;
}

void Manager::Relaunch(const std::string& id) {
  std::shared_ptr<Tunnel> t;
  {
    std::lock_guard lock(mu);
    if (auto it = tunnels.find(id); it != tunnels.end()) t = it->second;
  }
  if (t) launch(*t);
}

std::shared_ptr<conn> Manager::get(const std::string& connID) {
  std::lock_guard lock(mu);
  auto it = conns.find(connID);
  return it == conns.end() ? nullptr : it->second;
}

void Manager::Close(const std::string& id) {
  std::shared_ptr<Tunnel> t;
  std::vector<std::shared_ptr<conn>> open;
  {
    std::lock_guard lock(mu);
    auto it = tunnels.find(id);
    if (it == tunnels.end()) return;
    t = it->second;
    tunnels.erase(it);
    for (const auto& [cid, c] : conns)
      if (c->t == t) open.push_back(c);
  }
  t->ln->stop();
  wake();
  for (const auto& c : open) closeConn(c, Notify::on);
  logger().info("túnel: cerrado", {{"local", t->LocalPort}});
}

void Manager::CloseAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu);
    ended = true;
    for (const auto& [id, t] : tunnels) ids.push_back(id);
  }
  for (const auto& id : ids) Close(id);
}

size_t Manager::Queued() {
  std::vector<std::shared_ptr<conn>> all;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, c] : conns) all.push_back(c);
  }
  size_t n = 0;
  for (const auto& c : all) {
    std::lock_guard lock(c->mu);
    n += c->queued;
  }
  return n;
}

void Manager::End() {
  // No task starts from here on and the I/O loop ends at the stop; the close below reaches every
  // connection, and queued requests find the manager ended.
  tasks.requestStop();
  CloseAll();
  tasks.join();
}

}  // namespace desktunnel
