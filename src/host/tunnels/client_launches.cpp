// The running tunnel clients: their programs, their tunnels' connections and their launch times.
#include "host/tunnels/client_launches.h"

ClientLaunches::Place& ClientLaunches::Place::operator=(Place&& o) noexcept {
  if (this != &o) {
    // Without this, the place held so far would stay counted for good; the self-check keeps a
    // self-move from giving up its own.
    release();
    st_ = std::move(o.st_);
    key_ = std::move(o.key_);
    started_ = o.started_;
  }
  return *this;
}

void ClientLaunches::Place::release() {
  if (!st_) return;
  {
    std::lock_guard lock(st_->mu);
    if (auto it = st_->clients.find(key_); it != st_->clients.end()) {
      // A started client stays listed, as its session may outlive the program; forgetEnded drops
      // it later. One never started goes at once, so its tunnel can launch again.
      if (started_) it->second.programRuns = false;
      else st_->clients.erase(it);
    }
  }
  st_.reset();
}

void ClientLaunches::forgetEnded(State& st) const {
  const auto at = now();
  for (auto it = st.clients.begin(); it != st.clients.end();) {
    const Client& c = it->second;
    // With the default grace, a program that ended after 1 s still counts at 9 s, but from 10 s on
    // only while its tunnel carries a connection.
    const bool runs = c.programRuns || at - c.launched < grace || (c.carrying && c.carrying());
    it = runs ? std::next(it) : st.clients.erase(it);
  }
}

core::Result<ClientLaunches::Place> ClientLaunches::take(int32_t win, const std::string& tunnelID, int localPort,
                                                         std::function<bool()> carrying) {
  Key k{win, tunnelID, localPort};
  std::lock_guard lock(st_->mu);
  // Pruned first, so that ended clients neither block their tunnel nor fill the limit.
  forgetEnded(*st_);
  if (st_->clients.contains(k)) return core::fail("el cliente de este túnel ya está abierto");
  if (st_->clients.size() >= maxClients) return core::fail("demasiados clientes de túnel abiertos");
  st_->clients.emplace(k, Client{now(), true, std::move(carrying)});
  return Place(st_, std::move(k));
}

size_t ClientLaunches::running() const {
  std::lock_guard lock(st_->mu);
  // No timer prunes the map, so the count is brought up to date here.
  forgetEnded(*st_);
  return st_->clients.size();
}
