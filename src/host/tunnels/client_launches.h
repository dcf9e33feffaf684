// The clients that tunnel launches started and that still run, bounded as viewer windows are: a
// page that launched again and again started a terminal running ssh, or an RDP client, each time,
// without end. A client counts as running while the program the host started runs, while its
// tunnel carries a connection, or for a while after its launch: a single-instance client (Remmina
// through xdg-open) takes the address into its one running instance and the program the host
// started ends at once, while the session it opens carries the tunnel's connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
  struct Client {
    std::chrono::steady_clock::time_point launched;
    bool programRuns = true;         // the program the host started has not ended
    std::function<bool()> carrying;  // whether the tunnel carries a connection now; may be absent
  };
  struct State {
    std::mutex mu;
    std::map<Key, Client> clients;
  };

 public:
  // The most clients running at once, across the application.
  static constexpr size_t maxClients = 64;
  // How long a client counts as running after its launch, whatever it does: the time a client
  // takes to connect to its tunnel.
  static constexpr std::chrono::seconds launchGrace{10};

  // The place of one client's program, given back when released or destroyed: at once when no
  // program was started, else as the program's end (the client may run on). Move-only; a default
  // one holds none.
  class Place {
   public:
    Place() = default;
    Place(Place&& o) noexcept = default;
    Place& operator=(Place&& o) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }
    // The program has been started.
    void started() { started_ = true; }
    void release();

   private:
    friend class ClientLaunches;
    Place(std::shared_ptr<State> st, Key k) : st_(std::move(st)), key_(std::move(k)) {}
    std::shared_ptr<State> st_;  // none once released
    Key key_;
    bool started_ = false;
  };

  // A place for a client of the tunnel; any thread. `carrying` tells whether the tunnel carries a
  // connection (any thread, called under this record's lock). Refused with "el cliente de este
  // túnel ya está abierto" while the last client the tunnel started runs, and with "demasiados
  // clientes de túnel abiertos" while maxClients run.
  core::Result<Place> take(int32_t win, const std::string& tunnelID, int localPort,
                           std::function<bool()> carrying = nullptr);
  // The clients running now.
  size_t running() const;

  // Set by tests before any launch: the time after a launch that counts, and the clock.
  std::chrono::steady_clock::duration grace = launchGrace;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;

 private:
  // Forgets the clients that no longer run; under the lock.
  void forgetEnded(State& st) const;

  std::shared_ptr<State> st_ = std::make_shared<State>();
};
