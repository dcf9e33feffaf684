// Download of the largest package (256 MiB) from a loopback HTTP server, size and SHA-256 checked
// in one pass, against `curl -o FILE URL` followed by `sha256sum FILE` on the same server.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "core/process.h"
#include "deskupdate/release.h"
#include "support/http_server.h"
#include "support/sha256.h"
#include "throughput.h"

namespace {

// Times fetching one package from a server in this process, once through Download and once through
// curl and sha256sum run in turn. Both benchmarks share one fixture, built on first use and before
// the timed loop, which holds the package, its digest, the server and the destination path. They
// write to the same path and delete the file with the clock paused, so they must run one after the
// other.
struct Fixture {
  std::string package;
  std::string sha;
  // Declared after package, so it is destroyed before the bytes its handler reads.
  std::unique_ptr<testsupport::HttpServer> server;
  std::string dest = (std::filesystem::temp_directory_path() / ("ulvo-bench-" + std::to_string(getpid()))).string();

  Fixture() {
    package.resize(deskupdate::maxPackageSize);
    std::mt19937_64 rng(7);
    // The fixed seed gives the same package on every run. Bytes after the last whole group of
    // eight would stay zero.
    for (size_t i = 0; i + 8 <= package.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(&package[i], &v, 8);
    }
    sha = testsupport::sha256Hex(package);
    server =
        std::make_unique<testsupport::HttpServer>([this](const testsupport::HttpRequest&, testsupport::HttpConn& c) {
          // The request is ignored, so any path gets the package. A failed send ends the response
          // early.
          if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) +
                      "\r\nConnection: close\r\n\r\n"))
            return;
          std::string_view rest = package;
          while (!rest.empty()) {
            // Pieces of at most 1 MiB, so 256 MiB leaves in 256 sends.
            const size_t n = std::min<size_t>(rest.size(), 1 << 20);
            if (!c.send(rest.substr(0, n))) return;
            rest.remove_prefix(n);
          }
        });
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Download(benchmark::State& state) {
  Fixture& f = fixture();
  const deskupdate::Client client(std::chrono::seconds(600));
  const deskupdate::Release rel{"9.9.9", f.sha, static_cast<int64_t>(f.package.size()), "/package.zip"};
  for (auto _ : state) {
    if (core::Status err = deskupdate::Download(client, f.server->origin(), rel, f.dest)) {
      state.SkipWithError(err->text().c_str());
      break;
    }
    state.PauseTiming();
    ::unlink(f.dest.c_str());
    state.ResumeTiming();
  }
  benchsupport::setBytesProcessed(state,
                                  static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.package.size()));
}
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_CurlThenSha256sum(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string url = f.server->origin() + "/package.zip";
  for (auto _ : state) {
    core::RunOutput got = core::run({"/usr/bin/curl", "-s", "-o", f.dest, url});
    core::RunOutput sum = core::run({"/usr/bin/sha256sum", f.dest});
    // sha256sum prints the digest before the file name, so comparing the start is enough.
    if (got.error || sum.error || !sum.output.starts_with(f.sha)) {
      state.SkipWithError("curl or sha256sum failed");
      break;
    }
    state.PauseTiming();
    ::unlink(f.dest.c_str());
    state.ResumeTiming();
  }
  benchsupport::setBytesProcessed(state,
                                  static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.package.size()));
}
BENCHMARK(BM_CurlThenSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
