// Local TCP tunnels carried through a viewer page: one listener on 127.0.0.1 per tunnel, and every
// accepted connection relayed to the page in base64 chunks, paced by credits the page returns.
// The package knows nothing of windows: it reaches its page only through the Post hook.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/task.h"
#include "core/unique_fd.h"

namespace desktunnel {

// One message to the page: a JSON object whose key "t" names it.
using Message = nlohmann::json;

// Unacknowledged "tcp-data" messages one connection may have in flight.
inline constexpr int sendCredits = 16;
// The most bytes one "tcp-data" message carries: what one read of a local socket asks for.
inline constexpr size_t chunkSize = 32768;
// Bytes posted to one window's page and not yet acknowledged, over all its connections. Past this
// no connection of the window reads until acknowledgements bring it back under: what the page has
// not taken yet (in the delivery queues, in the link, in the page) stays bounded however many
// connections there are.
inline constexpr size_t maxInFlightBytes = size_t{64} << 20;
// Page bytes queued for one local socket and not yet written. A page that sends past this while
// the local program does not read ends the connection, so memory stays bounded.
inline constexpr size_t maxQueuedBytes = size_t{64} << 20;

struct Listener;

struct Tunnel {
  std::string ID;    // chosen by the page
  std::string Kind;  // "rdp", "ssh", "other" or any other text
  int RemotePort = 0;
  int LocalPort = 0;  // of the listener, chosen by the system
  std::string User;
  std::string Name;
  std::shared_ptr<Listener> ln;

  // "127.0.0.1:" and the local port.
  std::string Addr() const;
};

struct conn;

// The tunnels of one viewer window. Always owned through a shared_ptr (std::make_shared): the
// tasks it starts, all on its own task group, share it until they end, so the last of them may
// be where it ends. The hooks are set before the first operation and never changed afterwards;
// every operation may be called from any thread.
//
// Every socket of the window (listeners and carried connections) is served by one I/O loop, a
// task of the manager that waits on an epoll set: it accepts, reads what local programs send
// while the page has credits and writes what the page queued. It runs while the window has a
// tunnel or a connection, so a window's threads do not grow with its connections.
class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Delivers one message to the page. Called from any task, never with a lock held.
  std::function<void(Message)> Post;
  // Delivers one "tcp-data" message of the connection: the bytes read, whose base64 is its "data".
  // Called by the I/O loop (and by the first Ready, for what the local program sent before it),
  // in its place among the connection's messages. When absent, Post is given the message; a host
  // that writes the page's script straight from the bytes saves building a JSON value for every
  // chunk.
  std::function<void(const std::string& connID, std::string_view bytes)> PostData;
  // Starts the local client of a tunnel; may be absent.
  std::function<core::Status(const Tunnel&)> Launch;
  // The host log; when absent the process-wide default is used.
  core::Logger* Log = nullptr;
  // The peer check of an accepted socket; when absent every connection is allowed.
  std::function<bool(int fd)> Allow;

  // Opens a tunnel (or announces the open one again) and launches its client.
  void Open(const std::string& id, const std::string& kind, int64_t port, const std::string& user,
            const std::string& name);
  // Launches the client of an open tunnel again; an unknown id does nothing.
  void Relaunch(const std::string& id);
  // Closes a tunnel and every connection of it.
  void Close(const std::string& id);
  // Closes every tunnel; the I/O loop forgets their sockets and ends on its own once it has
  // nothing left to watch.
  void CloseAll();
  // Closes every tunnel and waits until every task of the manager has ended: its I/O loop and the
  // requests queued before it, which then find the manager ended. The manager starts no task
  // afterwards. Not from one of the manager's own tasks, nor from a hook.
  void End();

  // Runs a request of the page (an Open, Relaunch or Close) on the manager's own task, after
  // every request queued before it: a close the page sends right after an open then always
  // finds the tunnel open, never an open still under way that would outlive it. Requests queued
  // from one thread (the host's main thread, which sees the page's order) run in that order; those
  // queued once the manager is ending are dropped.
  void Queue(std::function<void()> request) { requests.push(std::move(request)); }

  // True while a connection accepted by the tunnel of that id is carried, whatever program made
  // it: what tells that the tunnel's client still runs. Any thread.
  bool Carries(const std::string& tunnelID);

  // Page side of one connection, by connection id. They only take short locks and never wait;
  // the first Ready also posts, on the caller's thread, what the local program sent before it.
  // Any thread: the bytes of one connection's Data calls reach its socket in the order the calls
  // began, so calls from one thread keep that thread's order.
  void Ready(const std::string& connID);
  void Data(const std::string& connID, std::string_view base64Text);
  // Gives back the credits of count acknowledgements of the connection in one step.
  void Ack(const std::string& connID, int count = 1);
  void ConnClosed(const std::string& connID);

  // Bytes posted to the page and not yet acknowledged, over every connection.
  size_t InFlight() const { return inFlight.load(); }
  // Bytes of the page queued for local sockets and not yet written, over every connection.
  size_t Queued();

 private:
  enum class Notify { off, on };

  core::Logger& logger() const { return Log ? *Log : core::Logger::standard(); }
  void post(Message m) const {
    if (Post) Post(std::move(m));
  }
  void postData(const std::string& connID, std::string_view bytes) const;
  void postError(const std::string& id, const std::string& text) const;
  void launch(const Tunnel& t) const;
  std::shared_ptr<conn> get(const std::string& connID);
  void announce(const std::shared_ptr<conn>& c);
  void closeConn(const std::shared_ptr<conn>& c, Notify n);
  void post(const std::shared_ptr<conn>& c, std::string_view bytes);
  void fromPage(const std::shared_ptr<conn>& c, std::string bytes);

  // The I/O loop (io_loop.cpp). Watching a listener starts the loop when it is not running;
  // retiring takes a listener or an ended connection out of its set.
  core::Status openLoop();
  bool watch(const std::shared_ptr<Tunnel>& t);
  void retire(uint64_t key);
  void wake() const;
  void runLoop(std::stop_token stop);
  void takeLoopWork();
  void accept(uint64_t key, const std::shared_ptr<Tunnel>& t);
  void dropListener(uint64_t key, const Tunnel& t);
  void admit(const std::shared_ptr<Tunnel>& t, core::UniqueFd fd);
  void readable(const std::shared_ptr<conn>& c, uint32_t events);
  bool readOne(const std::shared_ptr<conn>& c, uint32_t events);
  bool readChunk(const std::shared_ptr<conn>& c, bool holdOn);
  void writable(const std::shared_ptr<conn>& c);
  void acknowledged(uint32_t bytes);
  void giveBack();

  std::mutex mu;  // guards tunnels, conns and seq; never held together with a connection's locks
  std::map<std::string, std::shared_ptr<Tunnel>> tunnels;
  std::map<std::string, std::shared_ptr<conn>> conns;
  // Set by CloseAll when the window has closed: a tunnel whose open was still under way then
  // gives its listener up instead of staying open with no page behind it.
  bool ended = false;
  uint64_t seq = 0;

  // The loop's set and its wake-up, made with the first tunnel and kept to the end.
  core::UniqueFd ep, wakeFd;
  std::atomic<size_t> inFlight{0};
  // Under loopMu: whether the loop runs, and what other threads left for it.
  std::mutex loopMu;
  bool loopRunning = false;
  std::vector<std::shared_ptr<Tunnel>> toWatch;
  std::vector<uint64_t> toRetire;
  bool unpark = false;
  std::thread::id loopThread;  // the loop's, while it runs
  // The loop's own, on its thread only.
  std::map<uint64_t, std::shared_ptr<Tunnel>> listeners;
  std::map<uint64_t, std::shared_ptr<conn>> live;
  std::vector<std::shared_ptr<conn>> parked;
  std::vector<std::pair<uint64_t, std::chrono::steady_clock::time_point>> paused;
  uint64_t listenerSeq = 0;
  size_t peakLive = 0;  // the most connections watched at once since memory was last given back
  // Last, so that they go first: the queue before the group it runs on, the group (which waits
  // for its tasks) before everything they use.
  core::TaskGroup tasks;
  core::TaskQueue requests{tasks};
};

}  // namespace desktunnel
