// A small HTTP/1.1 server on 127.0.0.1 for the shell tests: fixed pages by path, each answer
// closing its connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace shelltest {

struct Reply {
  std::string body;
  std::string type = "text/html; charset=utf-8";
  bool drop = false;  // close the connection without any answer
};

class HttpServer {
 public:
  HttpServer();  // listens on a free port and serves on a thread of its own
  int port() const { return port_; }
  // Serves the reply for the path (query ignored); the handler runs for every request.
  void route(const std::string& path, std::function<Reply()> handler);
  void page(const std::string& path, const std::string& html);

 private:
  void serve(int fd);
  int listener_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::function<Reply()>> routes_;
};

}  // namespace shelltest
