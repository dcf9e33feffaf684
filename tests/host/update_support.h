// Shared pieces of the update tests: a clock that moves only when the test says, a loopback
// update server with a manifest and a package, ZIP packages written with libzip, and real
// bundles sealed with a team key of the test's own.
#pragma once

#include <zip.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "deskupdate/team.h"
#include "host/host.h"
#include "host/update/updates.h"
#include "support/http_server.h"
#include "support/process_state.h"
#include "support/sha256.h"
#include "support/temp_home.h"

namespace updatetest {

// Time as the updater sees it. sleep blocks until the test has advanced the clock far enough, or
// the host's tasks are stopped; true in the first case.
class TestClock {
 public:
  explicit TestClock(int64_t start) : now_(start) {}
  int64_t now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool sleep(std::chrono::seconds d, std::stop_token stop) {
    std::unique_lock lock(mu_);
    const int64_t until = now_ + d.count();
    slept_.push_back(d.count());
    cv_.notify_all();
    return cv_.wait(lock, stop, [&] { return now_ >= until; });
  }
  void advance(int64_t seconds) {
    std::lock_guard lock(mu_);
    now_ += seconds;
    cv_.notify_all();
  }
  // How many pauses have begun so far.
  size_t pauses() {
    std::lock_guard lock(mu_);
    return slept_.size();
  }
  // Waits (for real, at most 10 s) until the n-th pause has begun; returns its length in seconds.
  int64_t waitForSleep(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return slept_.size() >= n; });
    return slept_.size() >= n ? slept_[n - 1] : -1;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t now_;
  std::vector<int64_t> slept_;
};

// Polls the condition for up to 10 s of real time.
inline bool eventually(const std::function<bool()>& cond) { return testsupport::waitUntil(cond); }

// How many times `needle` occurs in `text`.
inline size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The update server: the manifest at /descargas/ulvo-desk-linux.json (replaceable at any time)
// and one package at /descargas/paquete.zip.
class UpdateServer {
 public:
  UpdateServer()
      : server_([this](const testsupport::HttpRequest& req, testsupport::HttpConn& c) {
          std::string reply;
          std::function<void(testsupport::HttpConn&)> serve;
          {
            std::lock_guard lock(mu_);
            if (req.target == "/descargas/ulvo-desk-linux.json") reply = manifest_;
            else if (req.target == "/descargas/ulvo-desk-linux.json.sig") reply = signature_;
            else if (req.target != "/descargas/paquete.zip")
              reply = testsupport::HttpServer::response(404, "Not Found", "");
            else if (++packageRequests_; servePackage_) serve = servePackage_;
            else reply = testsupport::HttpServer::response(200, "OK", package_);
          }
          if (serve) serve(c);
          else c.send(reply);
        }) {}
  std::string origin() const { return server_.origin(); }
  size_t requests() const { return server_.requests().size(); }
  void setManifestReply(std::string raw) {
    std::lock_guard lock(mu_);
    manifest_ = std::move(raw);
  }
  // Publishes a release of the package bytes under the version.
  void publish(const std::string& version, std::string package);
  // The body of the manifest that publish wrote.
  static std::string manifestOf(const std::string& version, const std::string& package);
  // Answers the manifest with `body` and its signature with `record` (empty: 404).
  void publishSigned(std::string body, std::string package, std::string record);
  size_t packageRequests() {
    std::lock_guard lock(mu_);
    return packageRequests_;
  }
  // Answers the package requests with `serve` instead of the published bytes (a server that
  // fails half-way, or stalls); an empty function goes back to the bytes.
  void servePackage(std::function<void(testsupport::HttpConn&)> serve) {
    std::lock_guard lock(mu_);
    servePackage_ = std::move(serve);
  }
  void publishing(const std::string& text) {
    setManifestReply(testsupport::HttpServer::response(503, "Service Unavailable", "{\"error\":\"" + text + "\"}"));
  }

 private:
  std::mutex mu_;
  std::string manifest_ = testsupport::HttpServer::response(404, "Not Found", "");
  std::string signature_ = testsupport::HttpServer::response(404, "Not Found", "");
  std::string package_;
  size_t packageRequests_ = 0;
  std::function<void(testsupport::HttpConn&)> servePackage_;
  testsupport::HttpServer server_;
};

struct ZipEntry {
  std::string name, data;
  unsigned mode = 0;  // the stored mode; 0: 0755 for a folder (a trailing "/" in the name), 0644 else
  bool link = false;  // a symbolic link whose target is data
};
// The bytes of a ZIP archive holding the entries, Unix modes included.
std::string zipBytes(const std::string& scratch, const std::vector<ZipEntry>& entries);
// The entries of the folder and everything in it (links as links), each name with `prefix`.
std::vector<ZipEntry> zipEntriesOf(const std::string& folder, const std::string& prefix);
using testsupport::sha256Hex;

// The team of the tests: a real Ed25519 key pair made for the run, and the build settings that
// name it.
const deskupdate::SigningKey& teamKey();
// An installation's settings for the test team and the given running executable.
InstallTools teamTools(const std::string& exe);

// How the executable of a test bundle behaves when started: it comes up (removes the leftovers
// beside its bundle, as the host does once ready, and writes its mark), ends at once, or never
// comes up.
// How a test bundle's version starts: it comes up; it fails its check by ending or hanging; it
// passes its check and then ends at once or never comes up.
enum class StartMode { up, exits, hangs, exitsAfterCheck, hangsAfterCheck };

// A bundle at `bundle` as a release carries it: Contents/Info.plist (an XML property list with
// the version), the executable at Contents/MacOS/`exeName` (a real program that writes `mark`
// into the file "relaunched" beside the bundle when started as `start` says), the real swap
// program beside it, Contents/Resources/marca holding `mark`, a link Contents/Resources/actual
// to it and a plain Contents/Resources/leeme.txt; sealed for `identifier` by `key`.
void makeBundle(const std::string& bundle, const std::string& version, const std::string& exeName,
                const std::string& mark, const deskupdate::SigningKey& key,
                const std::string& identifier = build::bundleID, StartMode start = StartMode::up);

// An installed bundle "ULVO Desk.app" in root/Aplicaciones, version 0.11.6, whose executable
// writes "vieja" when started; `scratch` is a folder of the test's own beside it.
struct Installation {
  Installation(const std::string& root, const std::string& exeName = "ulvo-desk");
  std::string parent, bundle, exe, scratch;
  // The package of a new version, sealed by `key`, whose executable writes "nueva".
  std::string package(const std::string& version, const deskupdate::SigningKey& key = teamKey(),
                      StartMode start = StartMode::up) const;
  std::string exeName;
};

// An installed bundle, the update server and a host on the fake shell whose installation runs
// for the test team from that bundle, with no pauses.
class InstallTest : public testsupport::HomeTest {
 protected:
  void SetUp() override;

  Installation inst{home.path()};
  UpdateServer server;
  std::unique_ptr<core::Logger> log;
  std::unique_ptr<host> h;
};

// The first argument that makes this test binary, copied into an installed bundle by the
// installation tests, the host of that bundle instead of a test run (runInstallChild).
inline constexpr const char* installChildFlag = "--install-child";
// A host in a bundle that answers "Sí", installs and really quits; with ULVO_TEST_CHILD_MODE=up,
// a host that has just come up and removes the leftovers. The process ends inside.
[[noreturn]] void runInstallChild();

}  // namespace updatetest
