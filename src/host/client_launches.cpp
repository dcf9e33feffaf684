// The places of running tunnel clients.
#include "host/client_launches.h"

clientLaunches::place& clientLaunches::place::operator=(place&& o) noexcept {
  if (this != &o) {
    release();
    st_ = std::move(o.st_);
    key_ = std::move(o.key_);
  }
  return *this;
}

void clientLaunches::place::release() {
  if (!st_) return;
  {
    std::lock_guard lock(st_->mu);
    st_->running.erase(key_);
  }
  st_.reset();
}

core::Result<clientLaunches::place> clientLaunches::take(int32_t win, const std::string& tunnelID, int localPort) {
  key k{win, tunnelID, localPort};
  std::lock_guard lock(st_->mu);
  if (st_->running.contains(k)) return core::fail("el cliente de este túnel ya está abierto");
  if (st_->running.size() >= maxClients) return core::fail("demasiados clientes de túnel abiertos");
  st_->running.insert(k);
  return place(st_, std::move(k));
}

size_t clientLaunches::running() const {
  std::lock_guard lock(st_->mu);
  return st_->running.size();
}
