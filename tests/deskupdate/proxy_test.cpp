// Requests through the proxy the caller names: an https manifest reached only through a CONNECT
// proxy on loopback, with the proxy's credentials; a direct answer, a resolver that fails, and
// plain http, which never goes through a proxy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "deskupdate/http_client.h"
#include "deskupdate/release.h"
#include "support/connect_proxy.h"
#include "support/http_server.h"
#include "support/temp_home.h"

namespace {

using testsupport::HttpServer;

const std::string manifest = HttpServer::response(
    200, "OK",
    R"({"version":"0.12.0","sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","size":4,"url":"/p.zip"})");

// A port of 127.0.0.1 where nothing listens: the console's address is reachable only through the
// proxy.
int unusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The answers of the resolver, and the URLs it was asked about.
struct Resolver {
  std::mutex mu;
  std::vector<std::string> asked;
  core::Result<std::string> answer = std::string("direct://");
  deskupdate::ProxyFor fn() {
    return [this](const std::string& url) {
      std::lock_guard lock(mu);
      asked.push_back(url);
      return answer;
    };
  }
};

TEST(Proxy, TheOnlyWayToTheConsole) {
  // The manifest, and the package it names ("test").
  HttpServer console(
      [](const testsupport::HttpRequest& req, testsupport::HttpConn& c) {
        c.send(req.path() == "/p.zip" ? HttpServer::response(200, "OK", "test") : manifest);
      },
      {testsupport::fixturePath("tls/server.pem"), testsupport::fixturePath("tls/server.key")});
  testsupport::ConnectProxy proxy(console.port(), "ana:s@cret");
  const std::string origin = "https://127.0.0.1:" + std::to_string(unusedPort());
  Resolver resolver;
  const deskupdate::Client client(std::chrono::seconds(20), testsupport::fixturePath("tls/ca.pem"), resolver.fn());

  // The credentials of the proxy's URL are used, escapes decoded.
  resolver.answer = "http://ana:s%40cret@127.0.0.1:" + std::to_string(proxy.port());
  auto rel = deskupdate::Fetch(client, origin, "/descargas/m.json");
  ASSERT_TRUE(rel) << rel.error().text();
  EXPECT_EQ(rel->Version, "0.12.0");
  EXPECT_EQ(resolver.asked, std::vector<std::string>{origin + "/descargas/m.json"});
  ASSERT_EQ(proxy.requests().size(), 1u);
  const std::string head = proxy.requests()[0];
  EXPECT_TRUE(head.starts_with("CONNECT " + origin.substr(8) + " HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Proxy-Authorization: Basic YW5hOnNAY3JldA==\r\n"), std::string::npos) << head;
  EXPECT_EQ(console.requests().size(), 1u);
  // The package, whole: the proxy's own answer to CONNECT is no response of the server's.
  testsupport::TempHome home;
  const std::string dest = home.path() + "/p.zip";
  core::Status down = deskupdate::Download(client, origin, *rel, dest);
  ASSERT_FALSE(down) << down->text();
  EXPECT_EQ(testsupport::readFile(dest), "test");
  EXPECT_EQ(proxy.requests().size(), 2u);

  struct Case {
    std::string name;
    core::Result<std::string> answer;
    std::string wantError;  // a part of the error
  };
  const Case cases[] = {
      {"direct", std::string("direct://"), "no se puede contactar con el servidor: "},
      {"wrong credentials", "http://ana:otra@127.0.0.1:" + std::to_string(proxy.port()), "407"},
      {"the resolver fails", core::fail("el archivo PAC no carga"), "proxy: el archivo PAC no carga"},
      {"a kind of proxy the client does not speak", std::string("ftp://127.0.0.1:21"),
       "proxy: tipo de proxy no admitido: ftp"},
  };
  for (const Case& c : cases) {
    resolver.answer = c.answer;
    const size_t served = console.requests().size();
    auto failed = deskupdate::Fetch(client, origin, "/descargas/m.json");
    ASSERT_FALSE(failed) << c.name;
    EXPECT_NE(failed.error().text().find(c.wantError), std::string::npos) << c.name << ": " << failed.error().text();
    EXPECT_EQ(console.requests().size(), served) << c.name;
  }
}

TEST(Proxy, PlainHttpGoesDirect) {
  HttpServer console([](const testsupport::HttpRequest&, testsupport::HttpConn& c) { c.send(manifest); });
  testsupport::ConnectProxy proxy(console.port());
  Resolver resolver;
  resolver.answer = "http://127.0.0.1:" + std::to_string(proxy.port());
  const deskupdate::Client client(std::chrono::seconds(20), {}, resolver.fn());
  auto rel = deskupdate::Fetch(client, console.origin(), "/m.json");
  ASSERT_TRUE(rel) << rel.error().text();
  EXPECT_TRUE(resolver.asked.empty());
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(Proxy, CurlNames) {
  const std::pair<std::string, std::string> names[] = {
      {"direct://", ""},
      {"", ""},
      {"http://proxy:3128", "http://proxy:3128"},
      {"HTTPS://ana:x@proxy:443/", "https://ana:x@proxy:443/"},
      // The desktop's socks proxies resolve the host's name themselves.
      {"socks5://proxy:1080", "socks5h://proxy:1080"},
      {"socks://proxy:1080", "socks5h://proxy:1080"},
      {"socks4a://proxy:1080", "socks4a://proxy:1080"},
  };
  for (const auto& [answer, want] : names) {
    auto got = deskupdate::CurlProxy(answer);
    ASSERT_TRUE(got) << answer << ": " << got.error().text();
    EXPECT_EQ(*got, want) << answer;
  }
  for (const char* bad : {"ftp://proxy:21", "proxy:3128", "http://ana:se cret@proxy:3128"}) {
    auto got = deskupdate::CurlProxy(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text().find("cret"), std::string::npos) << got.error().text();
  }
}

}  // namespace
