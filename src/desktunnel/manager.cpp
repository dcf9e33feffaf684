// Opening, launching and closing tunnels, and the accept loop that admits local connections.
#include "desktunnel/manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "core/budget.h"
#include "core/task.h"
#include "desktunnel/conn.h"

namespace desktunnel {

std::string Tunnel::Addr() const { return "127.0.0.1:" + std::to_string(LocalPort); }

namespace {

// The peer of a socket as "IP:port", for the log.
std::string peerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  char ip[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    port = ntohs(a->sin6_port);
  }
  return std::string(ip) + ":" + std::to_string(port);
}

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
  auto ln = Listener::listenLoopback();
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
  if (!tasks.start([self = shared_from_this(), t](std::stop_token) { self->accept(t); })) return;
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

void Manager::accept(const std::shared_ptr<Tunnel>& t) {
  for (;;) {
    core::UniqueFd fd = t->ln->accept();
    if (!fd) return;
    // Beyond the budget a connection is turned away before anything else is spent on it.
    auto slot = core::takeDescriptors();
    if (!slot) {
      logger().warn("túnel: conexión rechazada",
                    {{"desde", peerText(fd.get())}, {"local", t->LocalPort}, {"err", slot.error()}});
      continue;
    }
    if (Allow && !Allow(fd.get())) {
      logger().warn("túnel: conexión rechazada (no es de este usuario de Windows)",
                    {{"desde", peerText(fd.get())}, {"local", t->LocalPort}});
      continue;
    }
    std::shared_ptr<conn> c;
    {
      std::lock_guard lock(mu);
      // A connection accepted just as its tunnel was closed would outlive it: turn it away.
      auto it = tunnels.find(t->ID);
      if (it == tunnels.end() || it->second != t) return;
      c = std::make_shared<conn>("c" + std::to_string(++seq), t, std::move(fd), std::move(*slot));
      conns.emplace(c->id, c);
    }
    // Announced before its tasks start, so that the page's answer is on its way while they do:
    // what the page sends meanwhile waits for them (the ready latch, the writer's queue, a close).
    post(Message{{"t", "tcp-open"}, {"id", t->ID}, {"conn", c->id}});
    auto self = shared_from_this();
    if (!tasks.start([self, c](std::stop_token) { self->writer(c); }) ||
        !tasks.start([self, c](std::stop_token) { self->reader(c); })) {
      // The manager is ending: the connection ends with it, the page told.
      closeConn(c, Notify::on);
      return;
    }
  }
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

void Manager::End() {
  // No task starts from here on, so the close below reaches every one that runs: listeners
  // stopped wake their accept loops, connections shut down wake their readers and writers.
  tasks.requestStop();
  CloseAll();
  tasks.join();
}

}  // namespace desktunnel
