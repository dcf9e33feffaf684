// The places of running tunnel clients.
#include "host/client_launches.h"

// Keeps the keys of running clients in one set behind a mutex; take adds a key and the Place it
// returns removes it on release. Places share ownership of the set, so one may outlive its
// ClientLaunches.
ClientLaunches::Place& ClientLaunches::Place::operator=(Place&& o) noexcept {
  if (this != &o) {
    release();
    st_ = std::move(o.st_);
    key_ = std::move(o.key_);
  }
  return *this;
}

void ClientLaunches::Place::release() {
  if (!st_) return;
  {
    std::lock_guard lock(st_->mu);
    st_->running.erase(key_);
  }
  // Outside the lock's scope, because dropping the last reference destroys the mutex.
  st_.reset();
}

core::Result<ClientLaunches::Place> ClientLaunches::take(int32_t win, const std::string& tunnelID, int localPort) {
  Key k{win, tunnelID, localPort};
  std::lock_guard lock(st_->mu);
  if (st_->running.contains(k)) return core::fail("el cliente de este túnel ya está abierto");
  if (st_->running.size() >= maxClients) return core::fail("demasiados clientes de túnel abiertos");
  st_->running.insert(k);
  return Place(st_, std::move(k));
}

size_t ClientLaunches::running() const {
  std::lock_guard lock(st_->mu);
  return st_->running.size();
}
