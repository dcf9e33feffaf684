// Download against a real HTTP server on loopback, into a real file.
#include <gtest/gtest.h>

#include <thread>

#include "core/text.h"
#include "deskupdate/http_client.h"
#include "deskupdate/release.h"
#include "support/http_server.h"
#include "support/sha256.h"
#include "support/temp_home.h"

namespace {

using testsupport::HttpServer;
using testsupport::sha256Hex;

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF, which a plain char may hold.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class DownloadTest : public testsupport::HomeTest {
 protected:
  // 100003 bytes with an ending unlike the rest, so a file that lost its tail differs in content
  // as well as length.
  const std::string package = std::string(100000, 'p') + "fin";
  // Uses home from the base class, which is constructed before these members.
  const std::string dest = home.path() + "/ULVO-Desk.zip";
  deskupdate::Client client{std::chrono::seconds(20)};
};

// Varies the body served against the size and digest announced. With n = 100003, one byte over and
// a megabyte over both report 100004 bytes: reading stops at size + 1, enough to know that the
// body is too long.
TEST_F(DownloadTest, Outcomes) {
  struct Case {
    std::string name, body;
    int64_t size;
    std::string sha, wantErr;  // wantErr empty: success; ending in ": " a prefix
  };
  // The digest and size of the right package, announced in every case but the one with a wrong
  // digest, which announces that of another text.
  const std::string sha = sha256Hex(package);
  const auto n = static_cast<int64_t>(package.size());
  const Case cases[] = {
      {"exact", package, n, sha, ""},
      {"upper-case digest", package, n, upper(sha), ""},
      {"one byte over", package + "x", n, sha,
       "el tamaño de lo descargado (" + std::to_string(n + 1) + " bytes) no es el anunciado (" + std::to_string(n) +
           ")"},
      {"far over: only size+1 bytes are read", package + std::string(1 << 20, 'x'), n, sha,
       "el tamaño de lo descargado (" + std::to_string(n + 1) + " bytes) no es el anunciado (" + std::to_string(n) +
           ")"},
      {"one byte under", package.substr(1), n, sha,
       "el tamaño de lo descargado (" + std::to_string(n - 1) + " bytes) no es el anunciado (" + std::to_string(n) +
           ")"},
      {"wrong digest", package, n, sha256Hex("otro"), "la huella SHA-256 del paquete descargado no coincide"},
  };
  // The handler captures this by reference, so each case changes the answer by assigning to it. It
  // is declared before the server and therefore outlives it.
  std::string body;
  HttpServer server([&](const testsupport::HttpRequest&, testsupport::HttpConn& c) {
    c.send(HttpServer::response(200, "OK", body));
  });
  for (const auto& c : cases) {
    body = c.body;
    // The package URL is only a path with a query; Download joins it to the server's origin.
    deskupdate::Release rel{"0.12.0", c.sha, c.size, "/descargas/p.zip?v=1"};
    core::Status err = deskupdate::Download(client, server.origin(), rel, dest);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err->text();
      EXPECT_EQ(testsupport::readFile(dest), package) << c.name;
      // A finished package is readable and writable by its owner alone.
      EXPECT_EQ(testsupport::modeOf(dest), 0600) << c.name;
    } else {
      // A missing error becomes "success", which matches no expected message, so the case fails
      // with a readable text.
      EXPECT_EQ(err ? err->text() : "success", c.wantErr) << c.name;
      EXPECT_FALSE(testsupport::exists(dest)) << c.name << ": partial file left";
    }
    // Download refuses a destination that exists, so a success must be cleared away before the
    // next case. After a failure there is nothing to remove and the result does not matter.
    std::remove(dest.c_str());
  }
  // The query must reach the server along with the path.
  EXPECT_EQ(server.requests().at(0).target, "/descargas/p.zip?v=1");
}

// Works byte by byte: ñ is C3 B1 in UTF-8 and becomes %C3%B1, and bytes that are not valid UTF-8
// are escaped too. A "%" followed by two hex digits is kept as an escape, in its own letter case;
// any other becomes %25, so "/a%2/" turns into "/a%252/".
TEST(EscapeTarget, OnlyWhatAURLCannotHold) {
  struct Case {
    std::string target, want;
  };
  const Case cases[] = {
      {"/descargas/p.zip?v=1", "/descargas/p.zip?v=1"},
      {"/descargas/ULVO Desk 0.12.zip", "/descargas/ULVO%20Desk%200.12.zip"},
      {"/descargas/versión ñ.zip", "/descargas/versi%C3%B3n%20%C3%B1.zip"},
      {"/a%20b/c%C3%b1?q=%7e", "/a%20b/c%C3%b1?q=%7e"},  // escaped already: unchanged
      {"/100%/a%2/b%zz/%", "/100%25/a%252/b%25zz/%25"},
      {"/r/-._~:@!$&'()*+,;=?x=[1]&y=a/b#f", "/r/-._~:@!$&'()*+,;=?x=[1]&y=a/b#f"},
      {"/u/\"<>^`{|}\x7f\t\x01", "/u/%22%3C%3E%5E%60%7B%7C%7D%7F%09%01"},
      {"/b/\xff\xfe", "/b/%FF%FE"},
  };
  for (const auto& c : cases) EXPECT_EQ(deskupdate::escapeTarget(c.target), c.want) << c.target;
}

// A URL the strict reader refuses never reaches libcurl, whose own reader may find another host in
// it; a URL it reads but of another scheme is refused as before.
TEST(Client, RefusesWhatTheReaderRefusesBeforeSending) {
  // The URLs use this server's real port, and several can be read as pointing to it, so a request
  // let through would be counted here.
  HttpServer server([](const testsupport::HttpRequest&, testsupport::HttpConn& c) {
    c.send(HttpServer::response(200, "OK", "hola"));
  });
  const std::string port = std::to_string(server.port());
  const std::string invalid = "URL no válida", scheme = "protocolo no admitido";
  const struct {
    std::string url, want;
  } cases[] = {
      {"http://127.0.0.1:" + port + "\\@localhost/m", invalid},
      {"http://localhost\\@127.0.0.1:" + port + "/m", invalid},
      {"http://ana@localhost@127.0.0.1:" + port + "/m", invalid},
      {"http://127.0.0.%31:" + port + "/m", invalid},
      {"http://127.0.0.1:" + port + " /m", invalid},
      {"http://127.0.0.1:" + port + "\t/m", invalid},
      {"http://l\xC3\xB3"
       "calhost:" +
           port + "/m",
       invalid},
      {"http:/127.0.0.1:" + port + "/m", invalid},
      {"http:127.0.0.1:" + port + "/m", invalid},
      {" http://127.0.0.1:" + port + "/m", invalid},
      {"no es una url", invalid},
      {"ftp://127.0.0.1:" + port + "/m", scheme},
  };
  const deskupdate::Client client(std::chrono::seconds(20));
  for (const auto& c : cases) {
    bool answered = false;
    // The response callback records that it was called and, as the assignment yields true, would
    // also let the exchange go on.
    const deskupdate::Outcome got = client.get(
        c.url, [&](const deskupdate::Response&) { return answered = true; }, [](std::string_view) { return true; });
    EXPECT_FALSE(got.response) << c.url;
    EXPECT_FALSE(answered) << c.url;
    // The error carries the URL as given, quoted, before the reason.
    EXPECT_EQ(got.error ? got.error->text() : "success", "GET " + core::quote(c.url) + ": " + c.want);
  }
  // Checked once after the loop: none of the cases, the ftp one included, may have made a request.
  EXPECT_TRUE(server.requests().empty());
  // The same server, asked for by a URL that reads.
  const deskupdate::Outcome ok = client.get(
      server.origin() + "/m", [](const deskupdate::Response&) { return true; }, [](std::string_view) { return true; });
  // The control: it shows that the server was reachable, so the empty list above comes from the
  // refusals and not from a dead server.
  ASSERT_TRUE(ok.response) << (ok.error ? ok.error->text() : "");
  EXPECT_EQ(ok.response->code, 200);
  EXPECT_EQ(server.requests().size(), 1u);
}

// A package named as it is on disk, with spaces and non-ASCII letters, is requested escaped.
TEST_F(DownloadTest, PackagePathThatNeedsEscaping) {
  // The last "%" in "n=100%" has no digits after it and so becomes %25; "?", "&" and "=" stay as
  // they are.
  const std::string escaped = "/descargas/ULVO%20Desk%200.12%20%C3%B1.zip?canal=%C3%BAltima&n=100%25";
  HttpServer server([&](const testsupport::HttpRequest& req, testsupport::HttpConn& c) {
    // Any other spelling of the target gets a 404, so the download succeeds only with the exact
    // escaped form.
    if (req.target == escaped) c.send(HttpServer::response(200, "OK", package));
    else c.send(HttpServer::response(404, "Not Found", ""));
  });
  const deskupdate::Release rel{"0.12.0", sha256Hex(package), int64_t(package.size()),
                                "/descargas/ULVO Desk 0.12 ñ.zip?canal=última&n=100%"};
  core::Status err = deskupdate::Download(client, server.origin(), rel, dest);
  EXPECT_FALSE(err) << err->text();
  EXPECT_EQ(testsupport::readFile(dest), package);
  // ASSERT rather than EXPECT, since the next line indexes the first request.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, escaped);
}

TEST_F(DownloadTest, FailuresOfTheExchange) {
  const std::string sha = sha256Hex(package);
  HttpServer server([&](const testsupport::HttpRequest& req, testsupport::HttpConn& c) {
    if (req.target == "/missing") {
      c.send(HttpServer::response(404, "Not Found", "{\"error\":\"no está\"}"));
    } else if (req.target == "/moved") {
      // Redirects to /p, which falls to the last branch and serves the whole package.
      c.send(HttpServer::response(301, "Moved Permanently", "", "Location: /p\r\n"));
    } else if (req.target == "/cut") {
      // Announces the whole package and sends half of it.
      c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) + "\r\n\r\n" +
             package.substr(0, package.size() / 2));
    } else if (req.target == "/stall") {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) + "\r\n\r\nabc");
      // Longer than the one-second client waits, and the connection stays open meanwhile, so that
      // client ends by its time-out rather than by a cut.
      std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    } else {
      c.send(HttpServer::response(200, "OK", package));
    }
  });
  // Size and digest are right for every URL, so a failure comes from the exchange or the
  // destination, not from a wrong announcement.
  auto rel = [&](std::string url) { return deskupdate::Release{"0.12.0", sha, int64_t(package.size()), url}; };

  core::Status err = deskupdate::Download(client, server.origin(), rel("/missing"), dest);
  EXPECT_EQ(err ? err->text() : "success", "el servidor responde 404 Not Found");
  EXPECT_FALSE(testsupport::exists(dest)) << "created for a failed answer";

  err = deskupdate::Download(client, server.origin(), rel("/moved"), dest);
  // The redirect is followed and the package behind it passes the size and digest checks.
  EXPECT_FALSE(err) << err->text();
  // Removed so that the checks below for an absent file say something about their own download.
  std::remove(dest.c_str());

  err = deskupdate::Download(client, server.origin(), rel("/cut"), dest);
  ASSERT_TRUE(err);
  // The client's own error, which begins with "GET ", must win over the size mismatch that half a
  // body would also give.
  EXPECT_TRUE(err->text().starts_with("GET ")) << err->text();
  EXPECT_FALSE(testsupport::exists(dest));

  // The time-out covers reading the body too.
  const deskupdate::Client quick(std::chrono::seconds(1));
  // The headers and three bytes arrive at once, so the failure happens while the body is being
  // read, with the file possibly begun; it must still be gone afterwards.
  err = deskupdate::Download(quick, server.origin(), rel("/stall"), dest);
  ASSERT_TRUE(err);
  EXPECT_NE(err->text().find("timed out"), std::string::npos) << err->text();
  EXPECT_FALSE(testsupport::exists(dest));

  // An existing file is never replaced.
  testsupport::writeFile(dest, "ya estaba", 0644);
  // /p would serve a good package, so only the file already there can make this fail.
  err = deskupdate::Download(client, server.origin(), rel("/p"), dest);
  ASSERT_TRUE(err);
  EXPECT_NE(err->text().find("File exists"), std::string::npos) << err->text();
  // The refusal must also leave the old contents alone, neither truncated nor removed as a partial
  // download would be.
  EXPECT_EQ(testsupport::readFile(dest), "ya estaba");
}

}  // namespace
