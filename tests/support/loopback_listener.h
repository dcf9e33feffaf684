// A listener on 127.0.0.1 for the tests' servers: a port of the system's choice, a thread per
// accepted connection, and an end that waits for every one of them.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class LoopbackListener {
 public:
  // Calls serve on a thread of its own for each connection accepted, then closes the socket.
  // Throws, naming `what`, when it cannot listen.
  LoopbackListener(const std::string& what, int backlog, std::function<void(int fd)> serve);
  // Stops accepting and waits for the connections' threads: declared last in its owner, so that
  // it ends before whatever they use.
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }

 private:
  void acceptLoop();

  std::function<void(int)> serve_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::thread acceptor_;
};

}  // namespace testsupport
