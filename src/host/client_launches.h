// The clients that tunnel launches started and that still run, bounded as viewer windows are: a
// page that launched again and again started a terminal running ssh each time, without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/error.h"

class ClientLaunches {
  // A tunnel as its launches know it: its window, its id and the port of its listener (a tunnel
  // the page closed and opened again under the same id listens elsewhere: another tunnel).
  struct Key {
    int32_t win = 0;
    std::string id;
    int port = 0;
    auto operator<=>(const Key&) const = default;
  };
  struct State {
    std::mutex mu;
    std::set<Key> running;
  };

 public:
  // The most clients running at once, across the application.
  static constexpr size_t maxClients = 64;

  // The place of one running client, given back when released or destroyed. Move-only; a
  // default one holds none.
  class Place {
   public:
    Place() = default;
    Place(Place&& o) noexcept = default;
    Place& operator=(Place&& o) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }
    void release();

   private:
    friend class ClientLaunches;
    Place(std::shared_ptr<State> st, Key k) : st_(std::move(st)), key_(std::move(k)) {}
    std::shared_ptr<State> st_;  // none once released
    Key key_;
  };

  // A place for a client of the tunnel; any thread. Refused with "el cliente de este túnel ya
  // está abierto" while the last client the tunnel started still runs, and with "demasiados
  // clientes de túnel abiertos" while maxClients run.
  core::Result<Place> take(int32_t win, const std::string& tunnelID, int localPort);
  // The clients running now.
  size_t running() const;

 private:
  std::shared_ptr<State> st_ = std::make_shared<State>();
};
