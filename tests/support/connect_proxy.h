// A CONNECT proxy on 127.0.0.1 for tests: it carries every tunnel it is asked for to one port of
// 127.0.0.1, whatever host the request names (so the name may resolve nowhere), and keeps the
// head of each request. With credentials set, a request without them gets 407.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_listener.h"

namespace testsupport {

class ConnectProxy {
 public:
  // `to`: the port of 127.0.0.1 every tunnel reaches. `credentials`: "user:password", or empty
  // for a proxy that asks for none.
  explicit ConnectProxy(int to, std::string credentials = {});
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return listener_->port(); }
  // The request heads, in order of arrival ("CONNECT host:443 HTTP/1.1\r\n...").
  std::vector<std::string> requests() const;

 private:
  void serve(int fd);

  int to_;
  std::string authorization_;  // the Proxy-Authorization line a request must carry; empty: none
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::optional<LoopbackListener> listener_;  // last: it ends before what its connections use
};

}  // namespace testsupport
