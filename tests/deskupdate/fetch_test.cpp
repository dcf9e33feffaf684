// Fetch against a real HTTP server on loopback.
#include <gtest/gtest.h>

#include <map>

#include "deskupdate/release.h"
#include "support/http_server.h"
#include "support/temp_home.h"

namespace {

using testsupport::HttpServer;

const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

std::string manifest(const std::string& fields) { return "{" + fields + "}"; }
std::string ok(const std::string& body) { return HttpServer::response(200, "OK", body); }
std::string good() {
  return manifest(R"("version":"0.12.0","sha256":")" + digest + R"(","size":4,"url":"/descargas/p.zip")");
}

// Serves the response scripted for each path; unknown paths get a bare 404.
struct Scripted {
  std::map<std::string, std::string> replies;
  HttpServer server{[this](const testsupport::HttpRequest& req, testsupport::HttpConn& c) {
    auto it = replies.find(req.target);
    c.send(it != replies.end() ? it->second : HttpServer::response(404, "Not Found", ""));
  }};
};

TEST(Fetch, Manifests) {
  struct Case {
    std::string name, reply, wantErr;  // wantErr empty: success
    bool publishing = false;
  };
  const std::string pad(4096, ' ');
  const std::string fits = good();
  const Case cases[] = {
      {"valid", ok(good()), ""},
      {"keys in any case, unknown keys ignored, upper-case digest",
       ok(R"({"VERSION":"1.2.3-rc.1","Sha256":"9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08","size":268435456,"url":"/p?x=1","notes":[1,{"a":2}]})"),
       ""},
      {"trailing bytes after the value", ok(good() + " garbage"), ""},
      {"value ending at byte 4096", ok(good().insert(1, std::string(4096 - good().size(), ' '))), ""},
      {"value ending after byte 4096", ok("{" + pad + good().substr(1)), "json: "},
      {"not JSON", ok("<html>"), "json: "},
      {"size as a string", ok(manifest(R"("version":"1","sha256":")" + digest + R"(","size":"4","url":"/p")")),
       "json: "},
      {"size as a fraction", ok(manifest(R"("version":"1","sha256":")" + digest + R"(","size":4.5,"url":"/p")")),
       "json: "},
      {"size over the cap", ok(manifest(R"("version":"1","sha256":")" + digest + R"(","size":268435457,"url":"/p")")),
       "respuesta del servidor no válida"},
      {"size 0", ok(manifest(R"("version":"1","sha256":")" + digest + R"(","size":0,"url":"/p")")),
       "respuesta del servidor no válida"},
      {"negative size", ok(manifest(R"("version":"1","sha256":")" + digest + R"(","size":-1,"url":"/p")")),
       "respuesta del servidor no válida"},
      {"missing digest", ok(manifest(R"("version":"1","size":1,"url":"/p")")), "respuesta del servidor no válida"},
      {"short digest", ok(manifest(R"("version":"1","sha256":")" + digest.substr(1) + R"(","size":1,"url":"/p")")),
       "respuesta del servidor no válida"},
      {"version of 33 characters",
       ok(manifest(R"("version":")" + std::string(33, '1') + R"(","sha256":")" + digest + R"(","size":1,"url":"/p")")),
       "respuesta del servidor no válida"},
      {"version of 32 characters",
       ok(manifest(R"("version":")" + std::string(32, '1') + R"(","sha256":")" + digest + R"(","size":1,"url":"/p")")),
       ""},
      {"underscore in version", ok(manifest(R"("version":"1_2","sha256":")" + digest + R"(","size":1,"url":"/p")")),
       "respuesta del servidor no válida"},
      {"plus in version", ok(manifest(R"("version":"1.2+3","sha256":")" + digest + R"(","size":1,"url":"/p")")),
       "respuesta del servidor no válida"},
      {"url with a scheme", ok(manifest(R"("version":"1","sha256":")" + digest + R"(","size":1,"url":"https://x/p")")),
       "respuesta del servidor no válida"},
      {"url beginning with //", ok(manifest(R"("version":"1","sha256":")" + digest + R"(","size":1,"url":"//x/p")")),
       "respuesta del servidor no válida"},
      {"url with a backslash", ok(manifest(R"("version":"1","sha256":")" + digest + R"(","size":1,"url":"/a\\b")")),
       "respuesta del servidor no válida"},
      {"empty url", ok(manifest(R"("version":"1","sha256":")" + digest + R"(","size":1,"url":"")")),
       "respuesta del servidor no válida"},
      {"404 with an Error text", HttpServer::response(404, "Not Found", R"({"Error":"no hay versiones"})"),
       "no hay versiones"},
      {"503 with an error text", HttpServer::response(503, "Service Unavailable", R"({"error":"publicando 0.12.0"})"),
       "publicando 0.12.0", true},
      {"503 without a body", HttpServer::response(503, "Service Unavailable", ""),
       "el servidor responde 503 Service Unavailable"},
      {"503 with an empty text", HttpServer::response(503, "Ocupado", R"({"error":""})"),
       "el servidor responde 503 Ocupado"},
      {"503 with a body that is not JSON", HttpServer::response(503, "Service Unavailable", "busy"),
       "el servidor responde 503 Service Unavailable"},
      {"status without a reason phrase", HttpServer::response(500, "", ""),
       "el servidor responde 500 Internal Server Error"},
      {"error text past the cap", HttpServer::response(404, "Not Found", "{" + pad + R"("error":"x"})"),
       "el servidor responde 404 Not Found"},
      // The server's own words reach the dialog and the log cut short.
      {"long error text",
       HttpServer::response(503, "Service Unavailable", R"({"error":")" + std::string(3000, 'e') + "\"}"),
       std::string(509, 'e') + "…", true},
      {"long reason phrase", HttpServer::response(500, std::string(3000, 'r'), ""),
       "el servidor responde 500 " + std::string(125, 'r') + "…"},
  };
  Scripted s;
  for (size_t i = 0; i < std::size(cases); ++i) s.replies["/m" + std::to_string(i)] = cases[i].reply;
  deskupdate::Client client(std::chrono::seconds(20));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto got = deskupdate::Fetch(client, s.server.origin(), "/m" + std::to_string(i));
    if (c.wantErr.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << (got ? "" : got.error().text());
      continue;
    }
    if (!got) {
      const std::string& text = got.error().text();
      const bool match = c.wantErr.ends_with(": ") ? text.starts_with(c.wantErr) : text == c.wantErr;
      EXPECT_TRUE(match) << c.name << ": got " << text << ", want " << c.wantErr;
      EXPECT_EQ(got.error().is(deskupdate::ErrPublishing), c.publishing) << c.name;
    } else {
      ADD_FAILURE() << c.name << ": succeeded, want " << c.wantErr;
    }
  }
}

TEST(Fetch, ReadsFieldsAndFollowsRedirects) {
  Scripted s;
  s.replies["/descargas/ulvo-desk-linux.json"] =
      HttpServer::response(302, "Found", "", "Location: /real.json\r\nSet-Cookie: sesion=1\r\n");
  s.replies["/real.json"] = ok(good());
  auto got = deskupdate::Fetch(deskupdate::Client(std::chrono::seconds(20)), s.server.origin(),
                               "/descargas/ulvo-desk-linux.json");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Version, "0.12.0");
  EXPECT_EQ(got->SHA256, digest);
  EXPECT_EQ(got->Size, 4);
  EXPECT_EQ(got->URL, "/descargas/p.zip");
  auto reqs = s.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/real.json");
  // No cookie store and no headers of our own.
  EXPECT_EQ(reqs[1].head.find("Cookie"), std::string::npos) << reqs[1].head;
  EXPECT_EQ(reqs[1].head.find("User-Agent"), std::string::npos) << reqs[1].head;
}

TEST(Fetch, NoServer) {
  std::string origin;
  {
    Scripted s;
    origin = s.server.origin();
  }  // the port is closed again
  auto got = deskupdate::Fetch(deskupdate::Client(std::chrono::seconds(20)), origin, "/m");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("no se puede contactar con el servidor: GET ")) << got.error().text();
  EXPECT_TRUE(got.error().cause().has_value());
}

// HTTPS: the system's trust refuses the test certificate; trusting the test CA accepts it; and a
// redirect may never change the scheme, in either direction.
TEST(Fetch, TLSAndSchemes) {
  Scripted plain;
  plain.replies["/m"] = ok(good());
  std::map<std::string, std::string> tlsReplies = {
      {"/m", ok(good())},
      {"/down", HttpServer::response(302, "Found", "", "Location: " + plain.server.origin() + "/m\r\n")},
  };
  HttpServer tls(
      [&](const testsupport::HttpRequest& req, testsupport::HttpConn& c) {
        auto it = tlsReplies.find(req.target);
        c.send(it != tlsReplies.end() ? it->second : HttpServer::response(404, "Not Found", ""));
      },
      {testsupport::fixturePath("tls/server.pem"), testsupport::fixturePath("tls/server.key")});
  plain.replies["/up"] = HttpServer::response(302, "Found", "", "Location: " + tls.origin() + "/m\r\n");

  const deskupdate::Client system(std::chrono::seconds(20));
  const deskupdate::Client testCA(std::chrono::seconds(20), testsupport::fixturePath("tls/ca.pem"));
  auto untrusted = deskupdate::Fetch(system, tls.origin(), "/m");
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().text().starts_with("no se puede contactar con el servidor: "))
      << untrusted.error().text();
  EXPECT_NE(untrusted.error().text().find("certificate"), std::string::npos) << untrusted.error().text();

  auto trusted = deskupdate::Fetch(testCA, tls.origin(), "/m");
  EXPECT_TRUE(trusted) << trusted.error().text();

  auto down = deskupdate::Fetch(testCA, tls.origin(), "/down");
  ASSERT_FALSE(down) << "https redirected to http was followed";
  EXPECT_TRUE(down.error().text().starts_with("no se puede contactar con el servidor: ")) << down.error().text();

  auto up = deskupdate::Fetch(testCA, plain.server.origin(), "/up");
  ASSERT_FALSE(up) << "http redirected to https was followed";
  EXPECT_TRUE(up.error().text().starts_with("no se puede contactar con el servidor: ")) << up.error().text();
  EXPECT_EQ(plain.server.requests().size(), 1u);  // only /up; the plain /m was never asked for by the redirects
}

}  // namespace
