// Tunnel ops of viewer pages: the op table, the window's tunnel manager and its close at window
// close. Ops that open, launch or close run one after another on the manager's own task, in the
// page's order; the connection ops only take short locks and run at once, on the link's own thread
// where the shell reads them there (onLinkMessage), else on the main thread.
#include <cassert>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/task.h"
#include "desktunnel/manager.h"
#include "desktunnel/peer.h"
#include "host/tunnels/tunnels.h"

std::shared_ptr<desktunnel::Manager> Tunnels::of(deskWin& w) {
  assert(core::onMainThread());
  if (!w.tun) {
    auto m = std::make_shared<desktunnel::Manager>();
    // The hook keeps the window id, not the record: the record goes when the window closes. It
    // keeps the service itself, whose host ends every manager's tasks before it goes (~host).
    m->Post = [this, id = w.id](const desktunnel::Message& msg) { face_.post(id, msg); };
    m->PostData = [this, id = w.id](const std::string& conn, std::string_view bytes) {
      face_.postData(id, conn, bytes);
    };
    // A client counts as running while its tunnel carries a connection; the manager is asked
    // only while it lives.
    m->Launch = [this, id = w.id, weak = std::weak_ptr(m)](const desktunnel::Tunnel& t) {
      return launchClient(id, t, [weak, tunnel = t.ID] {
        const auto m = weak.lock();
        return m && m->Carries(tunnel);
      });
    };
    m->Log = &face_.log;
    m->Allow = desktunnel::SameUser;
    w.tun = std::move(m);
    std::lock_guard lock(linkMu_);
    link_[w.id] = w.tun;
  }
  return w.tun;
}

core::Status Tunnels::launchClient(int32_t win, const desktunnel::Tunnel& t, std::function<bool()> carrying) {
  if (!launchesClient(t.Kind)) return std::nullopt;
  // Each client is a program of its own (a terminal running ssh, an RDP client): a page that
  // launched again and again would start them without end.
  auto running = clients.take(win, t.ID, t.LocalPort, std::move(carrying));
  if (!running) {
    face_.log.warn("túnel: cliente no iniciado", {{"local", t.LocalPort}, {"tipo", t.Kind}, {"err", running.error()}});
    return running.error();
  }
  return launchTunnelClient(t, launchWith, std::move(*running));
}

namespace {

using TunnelOp = void (*)(Tunnels&, deskWin&, const pageMsg&);

void opNothing(Tunnels&, deskWin&, const pageMsg&) {}

void opScreens(Tunnels& tunnels, deskWin& w, const pageMsg&) {
  tunnels.post(w.id, {{"t", "screens"}, {"list", nlohmann::json::array()}});
}

void opTunnelHello(Tunnels& tunnels, deskWin& w, const pageMsg&) {
  tunnels.post(w.id, {{"t", "tunnel-hello"}, {"screens", nlohmann::json::array()}});
}

// Queued here, on the main thread, so that they run in the order the page sent them. The task
// takes copies of the fields it uses, never the message, whose data refers into the shell's text.
void opTunnelOpen(Tunnels& tunnels, deskWin& w, const pageMsg& m) {
  auto t = tunnels.of(w);
  t->Queue([t, id = m.ID, kind = m.Kind, port = m.Port, user = m.User, name = m.Name] {
    t->Open(id, kind, port, user, name);
  });
}

void opTunnelLaunch(Tunnels& tunnels, deskWin& w, const pageMsg& m) {
  auto t = tunnels.of(w);
  t->Queue([t, id = m.ID] { t->Relaunch(id); });
}

void opTunnelClose(Tunnels& tunnels, deskWin& w, const pageMsg& m) {
  auto t = tunnels.of(w);
  t->Queue([t, id = m.ID] { t->Close(id); });
}

void opTcpReady(Tunnels& tunnels, deskWin& w, const pageMsg& m) { tunnels.of(w)->Ready(m.ID); }
void opTcpData(Tunnels& tunnels, deskWin& w, const pageMsg& m) { tunnels.of(w)->Data(m.ID, m.Data); }
void opTcpAck(Tunnels& tunnels, deskWin& w, const pageMsg& m) { tunnels.of(w)->Ack(m.ID); }
void opTcpClose(Tunnels& tunnels, deskWin& w, const pageMsg& m) { tunnels.of(w)->ConnClosed(m.ID); }

const std::unordered_map<std::string_view, TunnelOp>& tunnelOps() {
  static const std::unordered_map<std::string_view, TunnelOp> table = {
      {"span", opNothing},
      {"unspan", opNothing},
      {"screens", opScreens},
      {"tunnel-hello", opTunnelHello},
      {"tunnel-open", opTunnelOpen},
      {"tunnel-launch", opTunnelLaunch},
      {"tunnel-close", opTunnelClose},
      {"tcp-ready", opTcpReady},
      {"tcp-data", opTcpData},
      {"tcp-ack", opTcpAck},
      {"tcp-close", opTcpClose},
  };
  return table;
}

}  // namespace

bool Tunnels::onMessage(deskWin& w, const pageMsg& m) {
  assert(core::onMainThread());
  const auto& table = tunnelOps();
  auto op = table.find(m.Op);
  if (op == table.end()) return false;
  op->second(*this, w, m);
  return true;
}

namespace {

// The acknowledgements one link thread has read and not yet given back, by connection, in the
// order first read. Each connection's go back in one step (one lock, one change of its watch, and
// a starved connection read once for them all) before any other op of that connection and at the
// end of the read. Holding them back changes no order the page sees: an acknowledgement only
// returns a credit, which no message of the page's own depends on, and the ops that end or start
// a connection flush it first.
struct HeldAcks {
  struct Held {
    std::shared_ptr<desktunnel::Manager> tun;
    std::string conn;
    int count;
  };
  std::vector<Held> held;

  // Few connections are acknowledged within one read; a burst of many is given back as it comes.
  static constexpr size_t most = 64;

  void hold(const std::shared_ptr<desktunnel::Manager>& tun, std::string_view conn) {
    for (auto& h : held)
      if (h.tun == tun && h.conn == conn) {
        ++h.count;
        return;
      }
    if (held.size() == most) flush();
    held.push_back(Held{tun, std::string(conn), 1});
  }
  void flush(const desktunnel::Manager& tun, std::string_view conn) {
    for (auto it = held.begin(); it != held.end(); ++it)
      if (it->tun.get() == &tun && it->conn == conn) {
        Held h = std::move(*it);
        held.erase(it);
        h.tun->Ack(h.conn, h.count);
        return;
      }
  }
  void flush() {
    std::vector<Held> all;
    all.swap(held);
    for (auto& h : all) h.tun->Ack(h.conn, h.count);
  }
  ~HeldAcks() { flush(); }
};

thread_local HeldAcks heldAcks;

}  // namespace

void Tunnels::onLinkReadEnd() { heldAcks.flush(); }

// The connection ops of a window run where the link reads them, in the page's order, all of them:
// were some of them left to the main thread, a "tcp-close" could overtake the "tcp-data" before it.
// The ops that open and close tunnels stay on the main thread, which queues them on the manager's
// request queue as before, so a "tcp-data" read before a "tunnel-close" still reaches its
// connection first.
bool Tunnels::onLinkMessage(int32_t id, std::string_view text) {
  // No other message names a connection op; a file's base64 never holds a quote.
  if (text.find("\"tcp-") == std::string_view::npos) return false;
  std::shared_ptr<desktunnel::Manager> t;
  {
    std::lock_guard lock(linkMu_);
    if (auto it = link_.find(id); it != link_.end()) t = it->second;
  }
  if (!t) return false;
  auto m = decodePageMsg(text);
  if (!m) return false;
  if (m->Op == "tcp-ack") {
    heldAcks.hold(t, m->ID);
    return true;
  }
  // A page's bytes go to the local socket whatever credits the host has back; the ops that start
  // and end a connection come after its held acknowledgements.
  if (m->Op == "tcp-data") {
    t->Data(m->ID, m->Data);
    return true;
  }
  if (m->Op != "tcp-ready" && m->Op != "tcp-close") return false;
  heldAcks.flush(*t, m->ID);
  if (m->Op == "tcp-ready") t->Ready(m->ID);
  else t->ConnClosed(m->ID);
  return true;
}

void Tunnels::close(std::shared_ptr<desktunnel::Manager> tun) {
  assert(core::onMainThread());
  if (!tun) return;
  {
    std::lock_guard lock(linkMu_);
    std::erase_if(link_, [&](const auto& e) { return e.second == tun; });
  }
  // The task shares the manager, and the host's end waits for it: no manager task outlives the
  // service its hooks reach. Refused only while the host ends, which then ends it here.
  if (!face_.tasks.start([tun](std::stop_token) { tun->End(); })) tun->End();
}
